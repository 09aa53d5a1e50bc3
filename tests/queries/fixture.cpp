/*
 * Fills a fresh library database with rows for the query tests through plain SQL, without going
 * through the code under test. The constructor opens the database, locks its main connection and
 * adds one library, which photos join unless they name another. Every helper runs on that held
 * connection, so none may be called after unlock(). One shared counter keeps uuids and photo paths
 * distinct.
 */
#include "fixture.h"

#include <fmt/format.h>

namespace glimmerdeck::testkit {

QueryDb::QueryDb()
    : path_(dir_.path() / "library.db"), handle_(db::open_database(path_)), conn_guard_(handle_->lock()) {
  // Has to run in the body, since it needs the locked connection from the initialiser list.
  library_id_ = add_library("Test");
}

std::int64_t QueryDb::add_library(const std::string& name) {
  conn().execute("INSERT INTO libraries (uuid, name, root_path) VALUES (?1, ?2, ?3)",
                 fmt::format("lib-{}", ++serial_), name, "/photos/" + name);
  return conn().last_insert_rowid();
}

std::int64_t QueryDb::add_photo(const PhotoRow& s) {
  int n = ++serial_;
  // A library_id of 0 selects the fixture's library, and deleted becomes a fixed timestamp or
  // NULL.
  conn().execute(
      "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, captured_at, imported_at,"
      " favorite, hidden, deleted_at, is_video, is_raw) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      fmt::format("uuid-{}", n), s.library_id ? s.library_id : library_id_, fmt::format("/photos/{}/{}", n, s.filename),
      s.filename, s.size_bytes, s.captured_at, s.imported_at, s.favorite, s.hidden,
      s.deleted ? std::optional<std::string>("2024-05-01T00:00:00") : std::nullopt, s.is_video, s.is_raw);
  return conn().last_insert_rowid();
}

std::int64_t QueryDb::add_album(const std::string& name) {
  conn().execute("INSERT INTO albums (uuid, name) VALUES (?1, ?2)", fmt::format("album-{}", ++serial_), name);
  return conn().last_insert_rowid();
}

void QueryDb::add_to_album(std::int64_t album_id, std::int64_t photo_id) {
  conn().execute("INSERT INTO album_photos (album_id, photo_id) VALUES (?1, ?2)", album_id, photo_id);
}

std::int64_t QueryDb::add_tag(const std::string& name) {
  conn().execute("INSERT INTO tags (name) VALUES (?1)", name);
  return conn().last_insert_rowid();
}

void QueryDb::tag(std::int64_t photo_id, std::int64_t tag_id) {
  conn().execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, ?2)", photo_id, tag_id);
}

}  // namespace glimmerdeck::testkit
