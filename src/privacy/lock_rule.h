#pragma once
// The lock the share and sync routes apply is the one photo records carry;
// its rule lives with the records.
#include "queries/file_lock.h"

namespace glimmerdeck::privacy {

using queries::file_locked_sql;

}  // namespace glimmerdeck::privacy
