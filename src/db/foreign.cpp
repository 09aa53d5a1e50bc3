/*
 * Opens a database by path or by descriptor as a read-only Connection, then puts it through one
 * shared set of restrictions before the caller can run anything on it.
 */
#include "db/foreign.h"

#include <sqlite3.h>

namespace glimmerdeck::db {

namespace {

std::unique_ptr<Connection> harden(std::unique_ptr<Connection> conn) {
  sqlite3* raw = conn->raw();
  auto config = [&](int op, int value) {
    // A refused option throws, and unwinding destroys conn, so no half-configured connection
    // reaches a caller.
    if (sqlite3_db_config(raw, op, value, nullptr) != SQLITE_OK) throw AppError::db(conn->errmsg());
  };
  config(SQLITE_DBCONFIG_DEFENSIVE, 1);
  config(SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0);
  config(SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0);
  // The option above covers only the C entry point; this call also turns off the load_extension()
  // SQL function.
  sqlite3_enable_load_extension(raw, 0);
  return conn;
}

}  // namespace

std::unique_ptr<Connection> open_foreign_readonly(const std::filesystem::path& path) {
  // Connections accept URI names; an absolute path never reads as one
  // ("file:..." relative names would).
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  return harden(std::make_unique<Connection>(abs, Connection::Flags::ReadOnly));
}

std::unique_ptr<Connection> open_foreign_descriptor(int fd) {
  const std::string uri = "file:/proc/self/fd/" + std::to_string(fd);
  return harden(std::make_unique<Connection>(uri, Connection::Flags::ReadOnly));
}

}  // namespace glimmerdeck::db
