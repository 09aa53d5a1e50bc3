#pragma once
// The photo records that leave the database: the full Photo, the short
// PhotoMini that grids are filled with, a keyset page and its cursor, and the
// row readers that build them from any query that selects photos columns
// under their own names. A record's `locked` is read from the "file_locked"
// column that photo_select_sql (queries/file_lock.h) adds; every query that
// builds records selects through it (a query without it reads unlocked).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::queries {

struct Photo {
  std::int64_t id = 0;
  std::string uuid;
  std::int64_t library_id = 0;
  std::string path;
  std::string filename;
  std::optional<std::string> extension;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> phash;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::int32_t orientation = 0;
  std::optional<std::string> captured_at;
  std::string imported_at;
  std::optional<std::string> modified_at;
  std::optional<std::string> deleted_at;
  bool favorite = false;
  bool hidden = false;
  std::optional<std::int32_t> color_label;
  bool is_video = false;
  bool is_raw = false;
  bool is_live_photo = false;
  std::optional<std::string> motion_path;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> parent_photo_id;
  bool is_virtual = false;
  std::optional<std::string> virtual_label;
  std::optional<std::string> caption;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::int32_t rating = 0;
  std::int32_t flag = 0;
  bool is_panorama = false;
  bool is_screenshot = false;
  bool is_selfie = false;
  std::optional<std::int64_t> burst_id;
  bool burst_pick = false;
  // The file's lock (queries/file_lock.h), not this row's column alone.
  bool locked = false;

  bool operator==(const Photo&) const = default;
};

struct PhotoMini {
  std::int64_t id = 0;
  std::optional<std::string> sha256;
  std::string filename;
  std::optional<std::string> captured_at;
  std::string imported_at;
  std::optional<std::int32_t> width;
  std::optional<std::int32_t> height;
  std::int32_t orientation = 0;
  bool favorite = false;
  bool is_video = false;
  bool is_raw = false;
  bool is_live_photo = false;
  bool is_panorama = false;
  bool is_screenshot = false;
  bool is_virtual = false;
  std::optional<std::int32_t> color_label;
  std::int32_t rating = 0;
  std::int32_t flag = 0;
  std::optional<std::int64_t> burst_id;
  bool burst_pick = false;
  bool locked = false;  // as Photo::locked

  bool operator==(const PhotoMini&) const = default;
};

// The position after a page: the last record's capture time (none for an
// undated record) and its id.
struct PhotoCursor {
  std::optional<std::string> captured_at;
  std::int64_t id = 0;

  bool operator==(const PhotoCursor&) const = default;
};

struct PhotoPage {
  std::vector<PhotoMini> items;
  std::optional<PhotoCursor> next_cursor;
};

// Where each column a photo record reads sits in a statement's result (-1
// when the query does not select it). Computed once per statement, so
// mapping many rows does not look names up again.
class PhotoColumns {
 public:
  explicit PhotoColumns(const db::Statement& st);
  // The result column of the record's slot-th column (the full record's
  // field order).
  int operator[](int slot) const { return index_[static_cast<std::size_t>(slot)]; }
  // Result columns of the two fields that make a page position.
  int id() const;
  int captured_at() const;

 private:
  std::vector<int> index_;
};

// Rows → records. Throw AppError Db for the first unreadable required column.
Photo map_photo_row(const db::Statement& st, const PhotoColumns& cols);
Photo map_photo_row(const db::Statement& st);
PhotoMini map_photo_mini_row(const db::Statement& st, const PhotoColumns& cols);
PhotoMini map_photo_mini_row(const db::Statement& st);

Photo clone_photo(const Photo& p);

// JSON forms: keys are the field names in declaration order, none → null;
// `locked` is the last key of both records.
Json photo_json(const Photo& p);
Json photo_mini_json(const PhotoMini& p);
Json photo_cursor_json(const PhotoCursor& c);
Json photo_page_json(const PhotoPage& page);
Json photos_json(const std::vector<Photo>& photos);
Json photo_minis_json(const std::vector<PhotoMini>& photos);

// The compact JSON text of the same forms, written straight from the
// records without a tree: the bytes dump_json gives for the trees above.
std::string write_photo_page(const PhotoPage& page);
std::string write_photos(const std::vector<Photo>& photos);
std::string write_photo_minis(const std::vector<PhotoMini>& photos);

}  // namespace glimmerdeck::queries
