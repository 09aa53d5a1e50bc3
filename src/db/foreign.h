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
// the caller): SQLite reaches that very file through /proc/self/fd, never a
// name that could have been swapped since, and treats it as immutable (no
// locks, no journal), since nothing of ours may lock or change it.
std::unique_ptr<Connection> open_foreign_descriptor(int fd);

}  // namespace glimmerdeck::db
