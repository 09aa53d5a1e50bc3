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

// A database file of our own under a temporary name of the atomic writer's
// form, removed (with any journal beside it) when the object goes unless it
// was committed. Should the process be killed first, the start-up sweep
// removes it once it is an hour old.
class Snapshot {
 public:
  // A scratch file in `folder` whose temporary name is made from `name`
  // (".<name>.<uuid>.tmp.db").
  Snapshot(const std::filesystem::path& folder, std::string_view name);
  // A file that commit() renames to `final_path` (which must not exist yet).
  explicit Snapshot(std::filesystem::path final_path);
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
  // Closes the copy, flushes it to disk and renames it to the final path,
  // flushing the folder too: the final name appears only on a complete copy.
  // Throws AppError Io.
  void commit();
  // The temporary name (the file's name until commit()).
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path final_;
  std::unique_ptr<db::Connection> conn_;
  bool keep_ = false;
};

// A staged file removed with its SQLite side files when the object goes.
struct RemoveDbFiles {
  std::filesystem::path path;
  ~RemoveDbFiles();
};

}  // namespace glimmerdeck::backup
