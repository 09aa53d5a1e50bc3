#include "db/migrations.h"

#include <spdlog/spdlog.h>

#include "core/logging.h"

namespace glimmerdeck::db {

void run_migrations(Connection& conn) { run_migrations(conn, migration_table()); }

void run_migrations(Connection& conn, std::span<const Migration> table) {
  auto log = core::logger("glimmerdeck_lib::db::migrations");
  conn.execute_batch(
      "CREATE TABLE IF NOT EXISTS schema_version ("
      "version INTEGER PRIMARY KEY, "
      "applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
  int current = 0;
  try {
    current = static_cast<int>(conn.query_i64("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  } catch (const AppError&) {
    current = 0;
  }
  for (const auto& m : table) {
    if (m.version <= current) continue;
    log->info("Running migration {}", m.version);
    Transaction tx(conn);
    conn.execute_batch(m.sql);
    conn.execute("INSERT INTO schema_version (version) VALUES (?1)", m.version);
    tx.commit();
  }
}

}  // namespace glimmerdeck::db
