#pragma once
// The library schema's history as an ordered list of numbered SQL steps. A
// library records each step it ran in `schema_version`; opening a library runs
// the steps above its highest recorded version, one transaction per step. A
// released step is never edited: a schema change is a new step at the end.
#include <span>

#include "db/connection.h"

namespace glimmerdeck::db {

struct Migration {
  int version;
  const char* sql;
};

// The built-in ordered list of migrations (versions 1..19).
std::span<const Migration> migration_table();

// Brings the schema up to the newest version. Each migration and its
// schema_version row run in one transaction, so a failure leaves nothing
// half-applied and the next start runs it again.
void run_migrations(Connection& conn);
void run_migrations(Connection& conn, std::span<const Migration> table);

}  // namespace glimmerdeck::db
