/*
 * Turns result rows into Photo and PhotoMini records and writes those records as JSON, either as a
 * tree or straight as text. Constant field tables drive all of it: an entry ties a struct member
 * to its reader, its key and its column, so reading, tree and text share one list and one order.
 * For a row, a PhotoColumns built from the statement tells where each column sits, and slots fixed
 * at compile time lead from a table entry to that index. A new field therefore needs a struct
 * member and a table entry.
 */
#include "queries/photo.h"

#include "db/record_reader.h"
#include "util/json_writer.h"
#include "util/record_fields.h"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/format.h>
#include <sqlite3.h>

namespace glimmerdeck::queries {

namespace {
// Named, so that a unity build's neighbours never meet these short names.
namespace photo_fields {

using util::Field;

// Only words fail's message. SQLITE_NULL has no case of its own and takes the default.
const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The readers of photo columns (with db's loose ones): a column the query
// does not select reads as NULL; optional fields fall back to their default
// when unreadable, required ones throw naming the column.
[[noreturn]] void fail(const db::Cell& c) {
  // A negative index means the query lacks the column. This test has to come first, because there
  // is no cell at -1 whose type the next line could ask for.
  if (c.col < 0) throw AppError::db(fmt::format("Invalid column name: {}", c.column));
  throw AppError::db(fmt::format("Invalid column type {} at index: {}, name: {}", storage_name(c.st.column_type(c.col)),
                                 c.col, c.column));
}

// The type is checked before the value is fetched because SQLite would otherwise convert: the text
// "12" or the real 12.0 is refused here, not read as 12. A column that is not selected reads as
// NULL and so ends in fail too.
std::int64_t req_i64(const db::Cell& c) {
  if (db::cell_type(c) != SQLITE_INTEGER) fail(c);
  return c.st.get_i64(c.col);
}
// An empty string is text and passes; NULL, a blob or a number throws.
std::string req_text(const db::Cell& c) {
  if (db::cell_type(c) != SQLITE_TEXT) fail(c);
  return c.st.get_text(c.col);
}
// Any non-zero integer counts as true, so 2 and -1 do as well as 1. NULL or an unreadable value is
// false.
bool boolean(const db::Cell& c) {
  auto v = db::loose_i64(c);
  return v && *v != 0;
}
// The low 32 bits of the stored integer, 0 when unreadable.
std::int32_t low32(const db::Cell& c) {
  auto v = db::loose_i64(c);
  // Going through unsigned types keeps the low bits without a range check: 4294967301 (2^32 + 5)
  // gives 5, and 4294967295 gives -1.
  return v ? static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v))) : 0;
}

using db::loose_i32;
using db::loose_i64;
using db::loose_text;
// The user's extra rotation: NULL and unreadable values mean not rotated.
constexpr auto orientation = db::i32_or_zero;

// The full record: the first 38 columns of `photos` in table order, then
// the file's lock that photo_select_sql adds (queries/file_lock.h), which is
// the last key of every reply.
constexpr std::tuple kPhotoFields{
    Field<&Photo::id, req_i64>{"id"},
    Field<&Photo::uuid, req_text>{"uuid"},
    Field<&Photo::library_id, req_i64>{"library_id"},
    Field<&Photo::path, req_text>{"path"},
    Field<&Photo::filename, req_text>{"filename"},
    Field<&Photo::extension, loose_text>{"extension"},
    Field<&Photo::mime_type, loose_text>{"mime_type"},
    Field<&Photo::size_bytes, req_i64>{"size_bytes"},
    Field<&Photo::sha256, loose_text>{"sha256"},
    Field<&Photo::phash, loose_text>{"phash"},
    Field<&Photo::width, loose_i32>{"width"},
    Field<&Photo::height, loose_i32>{"height"},
    Field<&Photo::orientation, orientation>{"orientation"},
    Field<&Photo::captured_at, loose_text>{"captured_at"},
    Field<&Photo::imported_at, req_text>{"imported_at"},
    Field<&Photo::modified_at, loose_text>{"modified_at"},
    Field<&Photo::deleted_at, loose_text>{"deleted_at"},
    Field<&Photo::favorite, boolean>{"favorite"},
    Field<&Photo::hidden, boolean>{"hidden"},
    Field<&Photo::color_label, loose_i32>{"color_label"},
    Field<&Photo::is_video, boolean>{"is_video"},
    Field<&Photo::is_raw, boolean>{"is_raw"},
    Field<&Photo::is_live_photo, boolean>{"is_live_photo"},
    Field<&Photo::motion_path, loose_text>{"motion_path"},
    Field<&Photo::duration_ms, loose_i64>{"duration_ms"},
    Field<&Photo::parent_photo_id, loose_i64>{"parent_photo_id"},
    Field<&Photo::is_virtual, boolean>{"is_virtual"},
    Field<&Photo::virtual_label, loose_text>{"virtual_label"},
    Field<&Photo::caption, loose_text>{"caption"},
    Field<&Photo::title, loose_text>{"title"},
    Field<&Photo::description, loose_text>{"description"},
    Field<&Photo::rating, low32>{"rating"},
    Field<&Photo::flag, low32>{"flag"},
    Field<&Photo::is_panorama, boolean>{"is_panorama"},
    Field<&Photo::is_screenshot, boolean>{"is_screenshot"},
    Field<&Photo::is_selfie, boolean>{"is_selfie"},
    Field<&Photo::burst_id, loose_i64>{"burst_id"},
    Field<&Photo::burst_pick, boolean>{"burst_pick"},
    Field<&Photo::locked, boolean>{"locked", "file_locked"},
};

// The short record grids are filled with, read from the same columns.
constexpr std::tuple kPhotoMiniFields{
    Field<&PhotoMini::id, req_i64>{"id"},
    Field<&PhotoMini::sha256, loose_text>{"sha256"},
    Field<&PhotoMini::filename, req_text>{"filename"},
    Field<&PhotoMini::captured_at, loose_text>{"captured_at"},
    Field<&PhotoMini::imported_at, req_text>{"imported_at"},
    Field<&PhotoMini::width, loose_i32>{"width"},
    Field<&PhotoMini::height, loose_i32>{"height"},
    Field<&PhotoMini::orientation, orientation>{"orientation"},
    Field<&PhotoMini::favorite, boolean>{"favorite"},
    Field<&PhotoMini::is_video, boolean>{"is_video"},
    Field<&PhotoMini::is_raw, boolean>{"is_raw"},
    Field<&PhotoMini::is_live_photo, boolean>{"is_live_photo"},
    Field<&PhotoMini::is_panorama, boolean>{"is_panorama"},
    Field<&PhotoMini::is_screenshot, boolean>{"is_screenshot"},
    Field<&PhotoMini::is_virtual, boolean>{"is_virtual"},
    Field<&PhotoMini::color_label, loose_i32>{"color_label"},
    Field<&PhotoMini::rating, low32>{"rating"},
    Field<&PhotoMini::flag, low32>{"flag"},
    Field<&PhotoMini::burst_id, loose_i64>{"burst_id"},
    Field<&PhotoMini::burst_pick, boolean>{"burst_pick"},
    Field<&PhotoMini::locked, boolean>{"locked", "file_locked"},
};

// A page position; never read from a row as a record.
constexpr std::tuple kPhotoCursorFields{
    Field<&PhotoCursor::captured_at, nullptr>{"captured_at"},
    Field<&PhotoCursor::id, nullptr>{"id"},
};

// A field appended after the lock in either table stops the build here, before it can change the
// key order of replies.
static_assert(util::last_key(kPhotoFields) == "locked" && util::last_key(kPhotoMiniFields) == "locked",
              "a photo record's lock is its last key");

// The result columns a photo record may be read from: those of the full
// record, in its order. PhotoColumns keeps one index per name.
template <class Table>
constexpr auto column_names(const Table& table) {
  // Takes the column, not the JSON key, so the lock is listed as "file_locked". The position in
  // this array is the slot number used by PhotoColumns.
  std::array<std::string_view, std::tuple_size_v<Table>> names{};
  util::for_each_field_indexed(table, [&](const auto& f, std::size_t i) { names[i] = f.column; });
  return names;
}
constexpr auto kColumnNames = column_names(kPhotoFields);

// Each use in this code initialises a constexpr value, so a short-record field whose column the
// full record lacks breaks the build. The linear search costs nothing at run time.
constexpr int slot_of(std::string_view column) {
  for (std::size_t i = 0; i < kColumnNames.size(); ++i)
    if (kColumnNames[i] == column) return static_cast<int>(i);
  throw "not a photo column";  // fails the constant evaluation
}

// Each field's slot among kColumnNames, fixed at compile time.
template <class Table>
constexpr auto slots_of(const Table& table) {
  // For the short record, sha256 is entry 1 but gets slot 8, its place in the full record, and
  // filename, entry 2, gets slot 4.
  std::array<int, std::tuple_size_v<Table>> slots{};
  util::for_each_field_indexed(table, [&](const auto& f, std::size_t i) { slots[i] = slot_of(f.column); });
  return slots;
}
// The names come from this same table and none repeats, so these slots simply count 0 to 38.
constexpr auto kPhotoSlots = slots_of(kPhotoFields);
constexpr auto kPhotoMiniSlots = slots_of(kPhotoMiniFields);
constexpr std::size_t kIdSlot = slot_of("id");
constexpr std::size_t kCapturedAtSlot = slot_of("captured_at");

}  // namespace photo_fields

using photo_fields::kColumnNames;
using photo_fields::kPhotoCursorFields;
using photo_fields::kPhotoFields;
using photo_fields::kPhotoMiniFields;
using photo_fields::kPhotoMiniSlots;
using photo_fields::kPhotoSlots;

}  // namespace

// Slots start at -1 and are filled as names match. A query selecting just id and captured_at sets
// slot 0 to 0 and slot 13 to 1 and leaves the others at -1.
PhotoColumns::PhotoColumns(const db::Statement& st) : index_(kColumnNames.size(), -1) {
  int n = st.column_count();
  for (int c = 0; c < n; ++c) {
    // SQLite owns this text and may return null when memory runs out. The view on it is used only
    // within this turn of the loop, so nothing points at it afterwards.
    const char* name = sqlite3_column_name(st.raw(), c);
    if (!name) continue;
    std::string_view nv(name);
    for (std::size_t f = 0; f < kColumnNames.size(); ++f) {
      // The first column of a name wins, as a lookup by name would find it.
      if (index_[f] < 0 && kColumnNames[f] == nv) {
        // The names are distinct, so a result column fills one slot at most. A later column of the
        // same name finds the slot taken, matches no other and is dropped.
        index_[f] = c;
        break;
      }
    }
  }
}

// Gives -1 when the query does not select the column, so check before using it as an index;
// captured_at does the same.
int PhotoColumns::id() const { return index_[photo_fields::kIdSlot]; }
int PhotoColumns::captured_at() const { return index_[photo_fields::kCapturedAtSlot]; }

// The columns must come from this statement or one with the same result layout, since the indexes
// are used without comparing names again.
Photo map_photo_row(const db::Statement& st, const PhotoColumns& cols) {
  return db::read_record<Photo>(st, kPhotoFields, [&](std::size_t i) { return cols[kPhotoSlots[i]]; });
}

// Looks all names up again on each call, which suits a single row. In a loop, build PhotoColumns
// once and use the other overload.
Photo map_photo_row(const db::Statement& st) { return map_photo_row(st, PhotoColumns(st)); }

// Two steps lead to a cell: for "SELECT id, filename, sha256", entry 1 (sha256) has slot 8, and
// slot 8 holds result column 2.
PhotoMini map_photo_mini_row(const db::Statement& st, const PhotoColumns& cols) {
  return db::read_record<PhotoMini>(st, kPhotoMiniFields, [&](std::size_t i) { return cols[kPhotoMiniSlots[i]]; });
}

PhotoMini map_photo_mini_row(const db::Statement& st) { return map_photo_mini_row(st, PhotoColumns(st)); }

Photo clone_photo(const Photo& p) { return p; }

// Uses the table write_photo uses, so a change to a field reaches both forms at once.
Json photo_json(const Photo& p) { return util::record_json(p, kPhotoFields); }

Json photo_mini_json(const PhotoMini& m) { return util::record_json(m, kPhotoMiniFields); }

Json photo_cursor_json(const PhotoCursor& c) { return util::record_json(c, kPhotoCursorFields); }

Json photo_page_json(const PhotoPage& page) {
  Json j = Json::object();
  j["items"] = photo_minis_json(page.items);
  // The key is present on a page without a cursor too, with null as its value.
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

void write_photo(util::JsonWriter& w, const Photo& p) { util::write_record(w, p, kPhotoFields); }

void write_photo_mini(util::JsonWriter& w, const PhotoMini& m) { util::write_record(w, m, kPhotoMiniFields); }

// Room for a record's text, so a page is written without regrowing.
constexpr std::size_t kMiniTextGuess = 400;
// These sizes are estimates, not limits: a longer record only makes the string grow.
constexpr std::size_t kPhotoTextGuess = 900;

}  // namespace

std::string write_photo_page(const PhotoPage& page) {
  std::string out;
  // The 64 bytes are for the wrapper and cursor; 100 items reserve 64 + 100 * 400 = 40064 bytes.
  out.reserve(64 + page.items.size() * kMiniTextGuess);
  util::JsonWriter w(out);
  w.begin_object();
  // Unlike the records, this wrapper has no table, so its keys are spelled out both here and in
  // photo_page_json. Change the two together, or text and tree stop matching.
  w.key("items");
  w.begin_array();
  for (const auto& m : page.items) write_photo_mini(w, m);
  w.end_array();
  w.key("next_cursor");
  if (page.next_cursor) {
    util::write_record(w, *page.next_cursor, kPhotoCursorFields);
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

std::string write_photos(const std::vector<Photo>& photos) {
  std::string out;
  // The 2 is for the brackets, which are all that an empty list writes.
  out.reserve(2 + photos.size() * kPhotoTextGuess);
  util::JsonWriter w(out);
  w.begin_array();
  for (const auto& p : photos) write_photo(w, p);
  w.end_array();
  return out;
}

// Writes a bare array without a cursor; write_photo_page is the form that carries one.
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
