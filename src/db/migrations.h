#pragma once
#include <span>

#include "db/connection.h"

namespace glimmerdeck::db {

struct Migration {
  int version;
  const char* sql;
};

// The built-in ordered list of migrations (versions 1..18).
std::span<const Migration> migration_table();

// Brings the schema up to the newest version. Each migration and its
// schema_version row run in one transaction, so a failure leaves nothing
// half-applied and the next start runs it again.
void run_migrations(Connection& conn);
void run_migrations(Connection& conn, std::span<const Migration> table);

}  // namespace glimmerdeck::db
