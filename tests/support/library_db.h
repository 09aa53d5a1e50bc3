#pragma once
// A migrated library database in a temporary folder, held locked like the
// main connection, with one insert helper for photos and their side rows
// (exif, edits) as the organisation features read them.
#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {

struct LibraryPhoto {
  std::string filename = "img.jpg";
  std::int64_t size_bytes = 100;
  std::optional<std::string> sha256;
  std::optional<std::string> phash;
  std::optional<std::int64_t> width;
  std::optional<std::string> captured_at;
  bool deleted = false;
  bool hidden = false;
  bool is_virtual = false;
  bool favorite = false;
  bool is_video = false;
  bool is_raw = false;
};

class LibraryDb {
 public:
  LibraryDb();
  db::Connection& conn() { return guard_.get(); }
  const db::DbHandle& handle() const { return handle_; }
  std::int64_t library_id() const { return library_id_; }

  std::int64_t add_photo(const LibraryPhoto& p);
  // An exif row; absent values stay NULL.
  void add_exif(std::int64_t photo_id, std::optional<std::string> make, std::optional<std::string> model,
                std::optional<double> gps_lat = std::nullopt);
  // `count` edit versions of the photo.
  void add_edits(std::int64_t photo_id, int count);

 private:
  TempDir dir_;
  db::DbHandle handle_;
  db::SharedConnection::Guard guard_;
  std::int64_t library_id_ = 0;
  int serial_ = 0;
};

}  // namespace glimmerdeck::testkit
