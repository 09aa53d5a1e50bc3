#pragma once
// Databases written by other programs (catalogues and libraries the importers
// read). They are untrusted input: opened for reading only, with defensive
// mode on, schema-borne functions not trusted and extension loading off.
#include <filesystem>
#include <memory>

#include "db/connection.h"

namespace glimmerdeck::db {

// Opens `path` read-only (never created), busy time-out kBusyTimeoutMs.
// Throws AppError Db with SQLite's text when it cannot be opened.
std::unique_ptr<Connection> open_foreign_readonly(const std::filesystem::path& path);

// The same for a file this process already holds open as `fd` (checked by
// the caller), named by its /proc/self/fd link: SQLite follows that link to
// the name the open file has now (so a write-ahead log beside it is still
// read), never to a name swapped for something else since the check.
std::unique_ptr<Connection> open_foreign_descriptor(int fd);

}  // namespace glimmerdeck::db
