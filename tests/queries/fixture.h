#pragma once
// A migrated library database in a temporary folder, with small helpers to
// add photos, albums and tags by SQL.
#include <cstdint>
#include <optional>
#include <string>

#include "db/connection.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {

struct PhotoRow {
  std::string filename = "img.jpg";
  std::optional<std::string> captured_at;
  std::int64_t library_id = 0;  // 0: the fixture's library
  bool favorite = false;
  bool hidden = false;
  bool deleted = false;
  bool is_video = false;
  bool is_raw = false;
  std::int64_t size_bytes = 100;
  std::string imported_at = "2024-01-01 00:00:00";
};

class QueryDb {
 public:
  QueryDb();
  db::Connection& conn() { return conn_guard_.get(); }
  const std::filesystem::path& path() const { return path_; }
  std::int64_t library_id() const { return library_id_; }
  const db::DbHandle& handle() const { return handle_; }
  // Lets go of the main connection, for code that locks it itself.
  void unlock() { conn_guard_.unlock(); }

  std::int64_t add_photo(const PhotoRow& row);
  std::int64_t add_library(const std::string& name);
  std::int64_t add_album(const std::string& name);
  void add_to_album(std::int64_t album_id, std::int64_t photo_id);
  std::int64_t add_tag(const std::string& name);
  void tag(std::int64_t photo_id, std::int64_t tag_id);

 private:
  TempDir dir_;
  std::filesystem::path path_;
  db::DbHandle handle_;
  db::SharedConnection::Guard conn_guard_;
  std::int64_t library_id_ = 0;
  int serial_ = 0;
};

}  // namespace glimmerdeck::testkit
