#pragma once
// Whole-database copies through SQLite's online backup interface: the backup
// archive's snapshot, the restore's copy of the live database, the restore
// itself. A copy commits only when complete, so a failure leaves the
// destination as it was.
#include <filesystem>
#include <memory>
#include <string_view>

#include "db/connection.h"

namespace glimmerdeck::backup {

// Copies every page of `source`'s main database into `dest`'s in one step.
// Throws AppError Db with the destination's error text.
void copy_database(db::Connection& source, db::Connection& dest);

// A database file of our own in `folder`, named `prefix` + a random hex id +
// ".db", removed (with any journal beside it) when the object goes unless
// keep() was called.
class Snapshot {
 public:
  Snapshot(const std::filesystem::path& folder, std::string_view prefix);
  // A file at exactly `path` (which must not exist yet).
  explicit Snapshot(std::filesystem::path path);
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // Creates the file for a throw-away copy: no journal and no flush to disk
  // (a copy cut short is removed, never read); read through a memory map.
  // Needs no lock on the source.
  // Throws AppError Db.
  void open_scratch();
  // Creates the file as a copy of `source` (into the scratch file when
  // open_scratch() was called). Throws AppError Db.
  void copy_from(db::Connection& source);
  // Switches the copy to rollback-journal mode (a copy of a WAL database
  // would otherwise open with -wal/-shm beside it). Needs no lock on the
  // source, so callers do it after releasing theirs. Throws AppError Db.
  void leave_wal();
  // The connection copy_from() opened (valid until close()).
  db::Connection& connection() { return *conn_; }
  void close() { conn_.reset(); }
  void keep() { keep_ = true; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<db::Connection> conn_;
  bool keep_ = false;
};

// A staged file removed with its SQLite side files when the object goes.
struct RemoveDbFiles {
  std::filesystem::path path;
  ~RemoveDbFiles();
};

}  // namespace glimmerdeck::backup
