#include "queries/photo.h"

#include "util/json_writer.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

namespace glimmerdeck::queries {

namespace {

// The first 38 columns of `photos`, in table order, then the file's lock
// that photo_select_sql adds (queries/file_lock.h).
enum Field : int {
  kId, kUuid, kLibraryId, kPath, kFilename, kExtension, kMimeType, kSizeBytes, kSha256, kPhash,
  kWidth, kHeight, kOrientation, kCapturedAt, kImportedAt, kModifiedAt, kDeletedAt, kFavorite,
  kHidden, kColorLabel, kIsVideo, kIsRaw, kIsLivePhoto, kMotionPath, kDurationMs, kParentPhotoId,
  kIsVirtual, kVirtualLabel, kCaption, kTitle, kDescription, kRating, kFlag, kIsPanorama,
  kIsScreenshot, kIsSelfie, kBurstId, kBurstPick, kFileLocked, kFieldCount
};

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "id", "uuid", "library_id", "path", "filename", "extension", "mime_type", "size_bytes",
    "sha256", "phash", "width", "height", "orientation", "captured_at", "imported_at",
    "modified_at", "deleted_at", "favorite", "hidden", "color_label", "is_video", "is_raw",
    "is_live_photo", "motion_path", "duration_ms", "parent_photo_id", "is_virtual",
    "virtual_label", "caption", "title", "description", "rating", "flag", "is_panorama",
    "is_screenshot", "is_selfie", "burst_id", "burst_pick", "file_locked"};

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Reads one row through a column layout; optional fields fall back to their
// default when unreadable, required ones throw.
class RowReader {
 public:
  RowReader(const db::Statement& st, const PhotoColumns& cols) : st_(st), cols_(cols) {}

  int type(Field f) const {
    int c = cols_[f];
    return c < 0 ? SQLITE_NULL : st_.column_type(c);
  }

  [[noreturn]] void fail(Field f) const {
    int c = cols_[f];
    if (c < 0) throw AppError::db(fmt::format("Invalid column name: {}", kFieldNames[f]));
    throw AppError::db(fmt::format("Invalid column type {} at index: {}, name: {}",
                                   storage_name(st_.column_type(c)), c, kFieldNames[f]));
  }

  std::int64_t req_i64(Field f) const {
    if (type(f) != SQLITE_INTEGER) fail(f);
    return st_.get_i64(cols_[f]);
  }
  std::string req_text(Field f) const {
    if (type(f) != SQLITE_TEXT) fail(f);
    return st_.get_text(cols_[f]);
  }
  std::optional<std::string> opt_text(Field f) const {
    if (type(f) != SQLITE_TEXT) return std::nullopt;
    return st_.get_text(cols_[f]);
  }
  std::optional<std::int64_t> opt_i64(Field f) const {
    if (type(f) != SQLITE_INTEGER) return std::nullopt;
    return st_.get_i64(cols_[f]);
  }
  std::optional<std::int32_t> opt_i32(Field f) const {
    auto v = opt_i64(f);
    if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(*v);
  }
  bool boolean(Field f) const {
    auto v = opt_i64(f);
    return v && *v != 0;
  }
  // The low 32 bits of the stored integer, 0 when unreadable.
  std::int32_t low32(Field f) const {
    auto v = opt_i64(f);
    return v ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v))) : 0;
  }
  // The user's extra rotation: NULL and unreadable values mean not rotated.
  std::int32_t orientation() const { return opt_i32(kOrientation).value_or(0); }

 private:
  const db::Statement& st_;
  const PhotoColumns& cols_;
};

}  // namespace

PhotoColumns::PhotoColumns(const db::Statement& st) : index_(kFieldCount, -1) {
  int n = st.column_count();
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(st.raw(), c);
    if (!name) continue;
    std::string_view nv(name);
    for (int f = 0; f < kFieldCount; ++f) {
      // The first column of a name wins, as a lookup by name would find it.
      if (index_[static_cast<std::size_t>(f)] < 0 && kFieldNames[static_cast<std::size_t>(f)] == nv) {
        index_[static_cast<std::size_t>(f)] = c;
        break;
      }
    }
  }
}

Photo map_photo_row(const db::Statement& st, const PhotoColumns& cols) {
  RowReader r(st, cols);
  Photo p;
  p.id = r.req_i64(kId);
  p.uuid = r.req_text(kUuid);
  p.library_id = r.req_i64(kLibraryId);
  p.path = r.req_text(kPath);
  p.filename = r.req_text(kFilename);
  p.extension = r.opt_text(kExtension);
  p.mime_type = r.opt_text(kMimeType);
  p.size_bytes = r.req_i64(kSizeBytes);
  p.sha256 = r.opt_text(kSha256);
  p.phash = r.opt_text(kPhash);
  p.width = r.opt_i32(kWidth);
  p.height = r.opt_i32(kHeight);
  p.orientation = r.orientation();
  p.captured_at = r.opt_text(kCapturedAt);
  p.imported_at = r.req_text(kImportedAt);
  p.modified_at = r.opt_text(kModifiedAt);
  p.deleted_at = r.opt_text(kDeletedAt);
  p.favorite = r.boolean(kFavorite);
  p.hidden = r.boolean(kHidden);
  p.color_label = r.opt_i32(kColorLabel);
  p.is_video = r.boolean(kIsVideo);
  p.is_raw = r.boolean(kIsRaw);
  p.is_live_photo = r.boolean(kIsLivePhoto);
  p.motion_path = r.opt_text(kMotionPath);
  p.duration_ms = r.opt_i64(kDurationMs);
  p.parent_photo_id = r.opt_i64(kParentPhotoId);
  p.is_virtual = r.boolean(kIsVirtual);
  p.virtual_label = r.opt_text(kVirtualLabel);
  p.caption = r.opt_text(kCaption);
  p.title = r.opt_text(kTitle);
  p.description = r.opt_text(kDescription);
  p.rating = r.low32(kRating);
  p.flag = r.low32(kFlag);
  p.is_panorama = r.boolean(kIsPanorama);
  p.is_screenshot = r.boolean(kIsScreenshot);
  p.is_selfie = r.boolean(kIsSelfie);
  p.burst_id = r.opt_i64(kBurstId);
  p.burst_pick = r.boolean(kBurstPick);
  p.locked = r.boolean(kFileLocked);
  return p;
}

Photo map_photo_row(const db::Statement& st) { return map_photo_row(st, PhotoColumns(st)); }

PhotoMini map_photo_mini_row(const db::Statement& st, const PhotoColumns& cols) {
  RowReader r(st, cols);
  PhotoMini m;
  m.id = r.req_i64(kId);
  m.sha256 = r.opt_text(kSha256);
  m.filename = r.req_text(kFilename);
  m.captured_at = r.opt_text(kCapturedAt);
  m.imported_at = r.req_text(kImportedAt);
  m.width = r.opt_i32(kWidth);
  m.height = r.opt_i32(kHeight);
  m.orientation = r.orientation();
  m.favorite = r.boolean(kFavorite);
  m.is_video = r.boolean(kIsVideo);
  m.is_raw = r.boolean(kIsRaw);
  m.is_live_photo = r.boolean(kIsLivePhoto);
  m.is_panorama = r.boolean(kIsPanorama);
  m.is_screenshot = r.boolean(kIsScreenshot);
  m.is_virtual = r.boolean(kIsVirtual);
  m.color_label = r.opt_i32(kColorLabel);
  m.rating = r.low32(kRating);
  m.flag = r.low32(kFlag);
  m.burst_id = r.opt_i64(kBurstId);
  m.burst_pick = r.boolean(kBurstPick);
  m.locked = r.boolean(kFileLocked);
  return m;
}

PhotoMini map_photo_mini_row(const db::Statement& st) { return map_photo_mini_row(st, PhotoColumns(st)); }

Photo clone_photo(const Photo& p) { return p; }

Json photo_json(const Photo& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["uuid"] = p.uuid;
  j["library_id"] = p.library_id;
  j["path"] = p.path;
  j["filename"] = p.filename;
  j["extension"] = opt_json(p.extension);
  j["mime_type"] = opt_json(p.mime_type);
  j["size_bytes"] = p.size_bytes;
  j["sha256"] = opt_json(p.sha256);
  j["phash"] = opt_json(p.phash);
  j["width"] = opt_json(p.width);
  j["height"] = opt_json(p.height);
  j["orientation"] = p.orientation;
  j["captured_at"] = opt_json(p.captured_at);
  j["imported_at"] = p.imported_at;
  j["modified_at"] = opt_json(p.modified_at);
  j["deleted_at"] = opt_json(p.deleted_at);
  j["favorite"] = p.favorite;
  j["hidden"] = p.hidden;
  j["color_label"] = opt_json(p.color_label);
  j["is_video"] = p.is_video;
  j["is_raw"] = p.is_raw;
  j["is_live_photo"] = p.is_live_photo;
  j["motion_path"] = opt_json(p.motion_path);
  j["duration_ms"] = opt_json(p.duration_ms);
  j["parent_photo_id"] = opt_json(p.parent_photo_id);
  j["is_virtual"] = p.is_virtual;
  j["virtual_label"] = opt_json(p.virtual_label);
  j["caption"] = opt_json(p.caption);
  j["title"] = opt_json(p.title);
  j["description"] = opt_json(p.description);
  j["rating"] = p.rating;
  j["flag"] = p.flag;
  j["is_panorama"] = p.is_panorama;
  j["is_screenshot"] = p.is_screenshot;
  j["is_selfie"] = p.is_selfie;
  j["burst_id"] = opt_json(p.burst_id);
  j["burst_pick"] = p.burst_pick;
  j["locked"] = p.locked;
  return j;
}

Json photo_mini_json(const PhotoMini& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["sha256"] = opt_json(m.sha256);
  j["filename"] = m.filename;
  j["captured_at"] = opt_json(m.captured_at);
  j["imported_at"] = m.imported_at;
  j["width"] = opt_json(m.width);
  j["height"] = opt_json(m.height);
  j["orientation"] = m.orientation;
  j["favorite"] = m.favorite;
  j["is_video"] = m.is_video;
  j["is_raw"] = m.is_raw;
  j["is_live_photo"] = m.is_live_photo;
  j["is_panorama"] = m.is_panorama;
  j["is_screenshot"] = m.is_screenshot;
  j["is_virtual"] = m.is_virtual;
  j["color_label"] = opt_json(m.color_label);
  j["rating"] = m.rating;
  j["flag"] = m.flag;
  j["burst_id"] = opt_json(m.burst_id);
  j["burst_pick"] = m.burst_pick;
  j["locked"] = m.locked;
  return j;
}

Json photo_cursor_json(const PhotoCursor& c) {
  Json j = Json::object();
  j["captured_at"] = opt_json(c.captured_at);
  j["id"] = c.id;
  return j;
}

Json photo_page_json(const PhotoPage& page) {
  Json j = Json::object();
  j["items"] = photo_minis_json(page.items);
  j["next_cursor"] = page.next_cursor ? photo_cursor_json(*page.next_cursor) : Json(nullptr);
  return j;
}

Json photos_json(const std::vector<Photo>& photos) {
  return json_array(photos, photo_json);
}

Json photo_minis_json(const std::vector<PhotoMini>& photos) {
  return json_array(photos, photo_mini_json);
}

namespace {

void write_photo(util::JsonWriter& w, const Photo& p) {
  w.begin_object();
  w.field("id", p.id);
  w.field("uuid", p.uuid);
  w.field("library_id", p.library_id);
  w.field("path", p.path);
  w.field("filename", p.filename);
  w.field("extension", p.extension);
  w.field("mime_type", p.mime_type);
  w.field("size_bytes", p.size_bytes);
  w.field("sha256", p.sha256);
  w.field("phash", p.phash);
  w.field("width", p.width);
  w.field("height", p.height);
  w.field("orientation", p.orientation);
  w.field("captured_at", p.captured_at);
  w.field("imported_at", p.imported_at);
  w.field("modified_at", p.modified_at);
  w.field("deleted_at", p.deleted_at);
  w.field("favorite", p.favorite);
  w.field("hidden", p.hidden);
  w.field("color_label", p.color_label);
  w.field("is_video", p.is_video);
  w.field("is_raw", p.is_raw);
  w.field("is_live_photo", p.is_live_photo);
  w.field("motion_path", p.motion_path);
  w.field("duration_ms", p.duration_ms);
  w.field("parent_photo_id", p.parent_photo_id);
  w.field("is_virtual", p.is_virtual);
  w.field("virtual_label", p.virtual_label);
  w.field("caption", p.caption);
  w.field("title", p.title);
  w.field("description", p.description);
  w.field("rating", p.rating);
  w.field("flag", p.flag);
  w.field("is_panorama", p.is_panorama);
  w.field("is_screenshot", p.is_screenshot);
  w.field("is_selfie", p.is_selfie);
  w.field("burst_id", p.burst_id);
  w.field("burst_pick", p.burst_pick);
  w.field("locked", p.locked);
  w.end_object();
}

void write_photo_mini(util::JsonWriter& w, const PhotoMini& m) {
  w.begin_object();
  w.field("id", m.id);
  w.field("sha256", m.sha256);
  w.field("filename", m.filename);
  w.field("captured_at", m.captured_at);
  w.field("imported_at", m.imported_at);
  w.field("width", m.width);
  w.field("height", m.height);
  w.field("orientation", m.orientation);
  w.field("favorite", m.favorite);
  w.field("is_video", m.is_video);
  w.field("is_raw", m.is_raw);
  w.field("is_live_photo", m.is_live_photo);
  w.field("is_panorama", m.is_panorama);
  w.field("is_screenshot", m.is_screenshot);
  w.field("is_virtual", m.is_virtual);
  w.field("color_label", m.color_label);
  w.field("rating", m.rating);
  w.field("flag", m.flag);
  w.field("burst_id", m.burst_id);
  w.field("burst_pick", m.burst_pick);
  w.field("locked", m.locked);
  w.end_object();
}

// Room for a record's text, so a page is written without regrowing.
constexpr std::size_t kMiniTextGuess = 400;
constexpr std::size_t kPhotoTextGuess = 900;

}  // namespace

std::string write_photo_page(const PhotoPage& page) {
  std::string out;
  out.reserve(64 + page.items.size() * kMiniTextGuess);
  util::JsonWriter w(out);
  w.begin_object();
  w.key("items");
  w.begin_array();
  for (const auto& m : page.items) write_photo_mini(w, m);
  w.end_array();
  w.key("next_cursor");
  if (page.next_cursor) {
    w.begin_object();
    w.field("captured_at", page.next_cursor->captured_at);
    w.field("id", page.next_cursor->id);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::string write_photos(const std::vector<Photo>& photos) {
  std::string out;
  out.reserve(2 + photos.size() * kPhotoTextGuess);
  util::JsonWriter w(out);
  w.begin_array();
  for (const auto& p : photos) write_photo(w, p);
  w.end_array();
  return out;
}

std::string write_photo_minis(const std::vector<PhotoMini>& photos) {
  std::string out;
  out.reserve(2 + photos.size() * kMiniTextGuess);
  util::JsonWriter w(out);
  w.begin_array();
  for (const auto& m : photos) write_photo_mini(w, m);
  w.end_array();
  return out;
}

}  // namespace glimmerdeck::queries
