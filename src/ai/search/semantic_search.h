#pragma once
// Semantic photo search. Until the text and image embedding models are
// available this answers from file names: the photos outside the trash whose
// file name contains the trimmed query, newest capture first.
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "queries/photo.h"

namespace glimmerdeck::ai {

// `k` is kept within 1..200; an empty (or white-space) query gives no items.
// Takes the connection's lock itself. Throws Db.
std::vector<queries::PhotoMini> search_photos_semantic(const db::DbHandle& db, std::string_view query, std::int32_t k);

}  // namespace glimmerdeck::ai
