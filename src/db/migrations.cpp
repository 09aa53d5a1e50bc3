#include "db/migrations.h"

#include <spdlog/spdlog.h>

#include "core/logging.h"

namespace glimmerdeck::db {

void run_migrations(Connection& conn) { run_migrations(conn, migration_table()); }

void run_migrations(Connection& conn, std::span<const Migration> table) {
  auto log = core::logger("glimmerdeck_lib::db::migrations");
  // One migration per write transaction, the current version read inside it:
  // processes starting together on one data folder then take turns, and each
  // sees what the one before it applied instead of applying it again.
  for (;;) {
    Transaction tx(conn);
    conn.execute_batch(
        "CREATE TABLE IF NOT EXISTS schema_version ("
        "version INTEGER PRIMARY KEY, "
        "applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    const int current = static_cast<int>(conn.query_i64("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
    const Migration* next = nullptr;
    for (const auto& m : table) {
      if (m.version > current && (!next || m.version < next->version)) next = &m;
    }
    if (!next) {
      tx.commit();
      return;
    }
    log->info("Running migration {}", next->version);
    conn.execute_batch(next->sql);
    conn.execute("INSERT INTO schema_version (version) VALUES (?1)", next->version);
    tx.commit();
  }
}

}  // namespace glimmerdeck::db
