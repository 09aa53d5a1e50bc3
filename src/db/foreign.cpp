#include "db/foreign.h"

#include <sqlite3.h>

namespace glimmerdeck::db {

std::unique_ptr<Connection> open_foreign_readonly(const std::filesystem::path& path) {
  // Connections accept URI names; an absolute path never reads as one
  // ("file:..." relative names would).
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  auto conn = std::make_unique<Connection>(abs, Connection::Flags::ReadOnly);
  sqlite3* raw = conn->raw();
  auto config = [&](int op, int value) {
    if (sqlite3_db_config(raw, op, value, nullptr) != SQLITE_OK) throw AppError::db(conn->errmsg());
  };
  config(SQLITE_DBCONFIG_DEFENSIVE, 1);
  config(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0);
  config(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0);
  sqlite3_enable_load_extension(raw, 0);
  return conn;
}

}  // namespace glimmerdeck::db
