/*
 * Fills a temporary database file through SQLite's backup calls and either renames it to its final
 * name or deletes it. A Snapshot may first open a scratch connection, then copy_from() writes
 * through that connection or opens one itself. commit() closes the connection before it flushes
 * and renames, and sets the flag that tells the destructor to leave the files alone.
 */
#include "backup/snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "core/error.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::backup {
namespace fs = std::filesystem;

namespace {

void remove_db_files(const fs::path& p) {
  std::error_code ec;
  // Errors land in ec and are ignored, so a side file that was never made does not stop the loop.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(fs::path(p.string() + suffix), ec);
}

}  // namespace

void copy_database(db::Connection& source, db::Connection& dest) {
  sqlite3_backup* b = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  if (!b) throw AppError::db(sqlite3_errmsg(dest.raw()));
  const int step = sqlite3_backup_step(b, -1);
  const int finish = sqlite3_backup_finish(b);
  if (step != SQLITE_DONE || finish != SQLITE_OK) {
    // The step's code comes first because finish can return SQLITE_OK after a step that stopped on
    // a busy or locked database.
    const int rc = step != SQLITE_DONE ? step : finish;
    const char* msg = sqlite3_errmsg(dest.raw());
    throw AppError::db(msg && sqlite3_errcode(dest.raw()) != SQLITE_OK ? msg : sqlite3_errstr(rc));
  }
}

Snapshot::Snapshot(const fs::path& folder, std::string_view name)
    : path_(file_safety::atomic_temp_path(folder / fs::path(std::string(name)), true)) {}

Snapshot::Snapshot(fs::path final_path) : path_(file_safety::atomic_temp_path(final_path)), final_(std::move(final_path)) {}

Snapshot::~Snapshot() {
  conn_.reset();
  if (!keep_) remove_db_files(path_);
}

void Snapshot::open_scratch() {
  conn_ = std::make_unique<db::Connection>(path_);
  conn_->execute_batch(
      "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA mmap_size = 2147418112;");
}

void Snapshot::copy_from(db::Connection& source) {
  if (!conn_) conn_ = std::make_unique<db::Connection>(path_);
  file_safety::pause_after_temporary(path_);
  copy_database(source, *conn_);
}

void Snapshot::commit() {
  conn_.reset();
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw AppError::from_errno(errno, util::path_text(path_));
  // errno is saved here because close() may overwrite it.
  const int synced = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (synced != 0) throw AppError::from_errno(synced, util::path_text(path_));
  if (::rename(path_.c_str(), final_.c_str()) != 0) throw AppError::from_errno(errno, util::path_text(final_));
  // Set before the folder flush, so a failure there throws but leaves the renamed file in place.
  keep_ = true;
  // A bare name such as "copy.db" has no parent path; its folder is the working directory.
  const fs::path folder = final_.has_parent_path() ? final_.parent_path() : fs::path(".");
  if (const int err = file_safety::AtomicFileOps::system().sync_folder(folder))
    throw AppError::from_errno(err, util::path_text(folder));
}

void Snapshot::leave_wal() { conn_->execute_batch("PRAGMA journal_mode = DELETE;"); }

RemoveDbFiles::~RemoveDbFiles() { remove_db_files(path); }

}  // namespace glimmerdeck::backup
