/*
 * Gives a test its own database file with one library in it, and helpers that insert photos and AI
 * jobs and read jobs back. Each helper that queries takes the connection lock for its own call
 * only.
 */
#pragma once
// A migrated library in a temporary folder for the AI tests, plus the path
// of the generated fixture models.
#include <cstdint>
#include <filesystem>
#include <string>

#include "db/connection.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {

inline std::filesystem::path fixture_model(const std::string& name) {
  return std::filesystem::path(GD_FIXTURE_MODELS_DIR) / name;
}

class AiDb {
 public:
  AiDb() : db_(db::open_database(dir_.path() / "lib.db")) {
    auto c = db_->lock();
    c->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('lib', 'L', ?1)", dir_.path().string());
    library_id_ = c->last_insert_rowid();
  }
  db::DbHandle& handle() { return db_; }
  db::SharedConnection& db() { return *db_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  std::int64_t add_photo(const std::string& path) {
    auto c = db_->lock();
    // The serial makes the uuids differ ("u1", "u2"). The path is only stored as text, so no file
    // needs to exist; "/a.jpg" gets the filename "a.jpg".
    c->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)",
               "u" + std::to_string(++serial_), library_id_, path, std::filesystem::path(path).filename().string());
    return c->last_insert_rowid();
  }
  std::int64_t add_job(std::int64_t photo_id, const std::string& kind, const std::string& status = "pending") {
    auto c = db_->lock();
    c->execute("INSERT INTO ai_jobs (photo_id, kind, status) VALUES (?1, ?2, ?3)", photo_id, kind, status);
    return c->last_insert_rowid();
  }
  std::string status_of(std::int64_t job_id) {
    auto c = db_->lock();
    // The result is dereferenced unchecked, so the job must exist and have a status.
    return *c->query_opt_text("SELECT status FROM ai_jobs WHERE id = ?1", job_id);
  }
  std::string error_of(std::int64_t job_id) {
    auto c = db_->lock();
    return c->query_opt_text("SELECT error FROM ai_jobs WHERE id = ?1", job_id).value_or("<null>");
  }
  // The condition is pasted into the SQL as text; the default "1" counts all jobs.
  std::int64_t count(const std::string& where = "1") {
    auto c = db_->lock();
    return c->query_i64("SELECT COUNT(*) FROM ai_jobs WHERE " + where);
  }

 private:
  // Must stay declared before db_: members are built in this order, and db_ opens its file inside
  // this folder. Destruction runs in reverse.
  TempDir dir_;
  db::DbHandle db_;
  std::int64_t library_id_ = 0;
  int serial_ = 0;
};

}  // namespace glimmerdeck::testkit
