/*
 * Builds a library database in a temporary folder and fills it with rows. The constructor opens
 * it, takes the connection lock for the life of the object and inserts the one library that added
 * photos belong to. add_photo() returns the row id that add_exif() and add_edits() take.
 */
#include "support/library_db.h"

#include <fmt/format.h>

namespace glimmerdeck::testkit {

LibraryDb::LibraryDb() : handle_(db::open_database(dir_.path() / "library.db")), guard_(handle_->lock()) {
  conn().execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('lib-test', 'Test', '/photos')");
  library_id_ = conn().last_insert_rowid();
}

std::int64_t LibraryDb::add_photo(const LibraryPhoto& p) {
  // The serial keeps uuid and path distinct when filenames repeat: two default photos get
  // /photos/1/img.jpg and /photos/2/img.jpg.
  int n = ++serial_;
  conn().execute(
      "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, phash, width, captured_at,"
      " deleted_at, hidden, is_virtual, favorite, is_video, is_raw)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      fmt::format("photo-{}", n), library_id_, fmt::format("/photos/{}/{}", n, p.filename), p.filename, p.size_bytes,
      p.sha256, p.phash, p.width, p.captured_at,
      p.deleted ? std::optional<std::string>("2024-06-01T00:00:00") : std::nullopt, p.hidden, p.is_virtual,
      p.favorite, p.is_video, p.is_raw);
  return conn().last_insert_rowid();
}

void LibraryDb::add_exif(std::int64_t photo_id, std::optional<std::string> make, std::optional<std::string> model,
                         std::optional<double> gps_lat) {
  conn().execute("INSERT INTO exif (photo_id, camera_make, camera_model, gps_lat) VALUES (?1, ?2, ?3, ?4)", photo_id,
                 make, model, gps_lat);
}

// Versions count from 1, so a count of 3 writes 1, 2 and 3, and 0 writes nothing.
void LibraryDb::add_edits(std::int64_t photo_id, int count) {
  for (int v = 1; v <= count; ++v)
    conn().execute("INSERT INTO edits (photo_id, version, params_json) VALUES (?1, ?2, '{}')", photo_id, v);
}

}  // namespace glimmerdeck::testkit
