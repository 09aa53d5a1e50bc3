#include "db/migrations.h"

namespace glimmerdeck::db {

namespace {
constexpr Migration kMigrations[] = {
    {1, "CREATE TABLE IF NOT EXISTS libraries (id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL, name TEXT NOT NULL, root_path TEXT NOT NULL, is_default INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);"},
};
}  // namespace

std::span<const Migration> migration_table() { return kMigrations; }

}  // namespace glimmerdeck::db
