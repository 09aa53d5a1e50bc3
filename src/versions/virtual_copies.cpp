/*
 * Creates and lists catalogue rows that share a parent photo's file. Creation reads the parent by
 * column name, binds its values to the insert, and then gives the new row the parent's current
 * edit text as version 1, all within one immediate transaction. ByName decides how a bad column
 * counts: a required one throws and ends the copy, while an optional one or a flag falls back to
 * none or 0.
 */
#include "versions/virtual_copies.h"

#include <limits>
#include <string_view>

#include "db/rows.h"
#include "util/text.h"
#include "versions/edit_versions.h"
#include "queries/file_lock.h"

namespace glimmerdeck::versions {

namespace {

// The parent's columns, looked up by name in a "SELECT *" row.
class ByName {
 public:
  // Keeps a reference and reads whichever row the statement stands on, so the statement must
  // outlive this object and stay on its row until the last lookup.
  explicit ByName(const db::Statement& st) : st_(st) {}

  // Answers the first column with exactly this name, or -1. The callers test for -1 before they
  // read, since it is no valid column index.
  int index(std::string_view name) const {
    for (int c = 0; c < st_.column_count(); ++c)
      if (st_.column_name(c) == name) return c;
    return -1;
  }
  // Required columns: an unreadable one fails the copy.
  std::int64_t i64(std::string_view name) const {
    int c = index(name);
    if (c < 0) throw AppError::db("no such column: " + std::string(name));
    return st_.get_i64(c);
  }
  std::string text(std::string_view name) const {
    int c = index(name);
    if (c < 0) throw AppError::db("no such column: " + std::string(name));
    return st_.get_text(c);
  }
  // Optional columns: none when missing, NULL or not readable as their type.
  std::optional<std::string> opt_text(std::string_view name) const {
    try {
      int c = index(name);
      if (c < 0 || st_.is_null(c)) return std::nullopt;
      return st_.get_text(c);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  std::optional<std::int32_t> opt_i32(std::string_view name) const {
    try {
      int c = index(name);
      if (c < 0 || st_.is_null(c)) return std::nullopt;
      std::int64_t v = st_.get_i64(c);
      // A number that does not fit 32 bits counts as unreadable, so the copy gets no width or
      // height instead of a wrong one.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
      return static_cast<std::int32_t>(v);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  // Flags: 0 when unreadable.
  std::int64_t flag(std::string_view name) const {
    try {
      int c = index(name);
      if (c < 0) return 0;
      return st_.get_i64(c);
    } catch (const AppError&) {
      return 0;
    }
  }

 private:
  const db::Statement& st_;
};

// Two values are fixed in the text: orientation is 0 and is_virtual is 1. The other 21 are
// numbered in the order of the bind_all call below, so a new column needs a change in both places.
constexpr std::string_view kInsertCopy =
    "INSERT INTO photos (uuid, library_id, path, filename, extension, mime_type, size_bytes, sha256, phash,\n"
    "width, height, orientation, captured_at, is_video, is_raw, is_live_photo, motion_path,\n"
    "parent_photo_id, is_virtual, virtual_label, hidden, locked, decoy_visible)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, ?13, ?14, ?15, ?16, ?17, 1, ?18, ?19, ?20, ?21)";

}  // namespace

std::int64_t virtual_copy_create(db::Connection& conn, std::int64_t photo_id, const std::optional<std::string>& label) {
  db::Transaction tx(conn, db::Transaction::Mode::Immediate);
  {
    // The parent statement stays open only while its row is read and copied.
    auto parent = conn.prepare_cached("SELECT * FROM photos WHERE id = ?1");
    parent->bind(1, photo_id);
    if (!parent->step()) throw AppError::not_found("photo " + std::to_string(photo_id));
    ByName p(*parent);
    const std::int64_t library_id = p.i64("library_id");
    const std::string path = p.text("path");
    const std::string filename = p.text("filename");
    const std::int64_t size_bytes = p.i64("size_bytes");

    auto insert = conn.prepare_cached(kInsertCopy);
    // The parent's row is still being read by these arguments, so its reset has to come after this
    // call. Only a missing label becomes the default; an empty one is stored as given.
    // parent_photo_id is the photo that was asked for, even when that photo is itself a copy.
    insert->bind_all(util::uuid_v4(), library_id, path, filename, p.opt_text("extension"), p.opt_text("mime_type"),
                     size_bytes, p.opt_text("sha256"), p.opt_text("phash"), p.opt_i32("width"), p.opt_i32("height"),
                     p.opt_text("captured_at"), p.flag("is_video"), p.flag("is_raw"), p.flag("is_live_photo"),
                     p.opt_text("motion_path"), photo_id, label.value_or(std::string(kDefaultCopyLabel)),
                     p.flag("hidden"), p.flag("locked"), p.flag("decoy_visible"));
    parent->reset();
    insert->exec();
  }
  // Taken before the edit is inserted, because that INSERT would replace the last row id with the
  // id of the edits row.
  const std::int64_t copy_id = conn.last_insert_rowid();

  // A parent without a readable edit gives a copy without versions, not an error. The version can
  // be the constant 1 because the new photo has no rows in edits yet.
  if (std::optional<std::string> params = latest_edit_params(conn, photo_id)) {
    conn.execute("INSERT INTO edits (photo_id, version, params_json) VALUES (?1, 1, ?2)", copy_id, *params);
  }
  tx.commit();
  return copy_id;
}

std::vector<queries::Photo> virtual_copy_list(db::Connection& conn, std::int64_t photo_id) {
  auto st = conn.prepare_cached("SELECT " + queries::photo_select_sql("photos") + " FROM photos WHERE parent_photo_id = ?1 AND deleted_at IS NULL");
  st->bind(1, photo_id);
  // Built once from the prepared statement and shared by all rows.
  const queries::PhotoColumns cols(*st);
  std::vector<queries::Photo> out;
  db::each_readable_row(*st, [&] { out.push_back(queries::map_photo_row(*st, cols)); });
  return out;
}

}  // namespace glimmerdeck::versions
