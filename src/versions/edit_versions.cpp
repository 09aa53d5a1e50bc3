/*
 * Keeps the numbered edit texts of each photo and appends to them singly or in batches. Every
 * append goes through VersionAppender, which reads the next number, inserts the row and stamps the
 * photo, in that order. The number is read and used in separate statements, so the public writers
 * wrap the appends in an immediate transaction, which takes the write lock before the first read.
 * New texts are checked before that transaction opens; a text copied from another photo is taken
 * as stored.
 */
#include "versions/edit_versions.h"

#include <limits>

#include "editor/edit_params.h"

namespace glimmerdeck::versions {

namespace {

// COALESCE turns the NULL that MAX gives for a photo without rows into 0, so its first version is
// 1. Numbering therefore starts again at 1 after revert_edits.
constexpr std::string_view kNextVersion = "SELECT COALESCE(MAX(version), 0) + 1 FROM edits WHERE photo_id = ?1";
constexpr std::string_view kInsertVersion = "INSERT INTO edits (photo_id, version, params_json) VALUES (?1, ?2, ?3)";
constexpr std::string_view kTouchPhoto = "UPDATE photos SET modified_at = CURRENT_TIMESTAMP WHERE id = ?1";
constexpr std::string_view kLatestParams =
    "SELECT params_json FROM edits WHERE photo_id = ?1 ORDER BY version DESC LIMIT 1";
// The column order is fixed by the indexes 0 to 4 that get_latest_edit reads.
constexpr std::string_view kLatestEdit =
    "SELECT id, photo_id, version, params_json, created_at FROM edits\n"
    "WHERE photo_id = ?1 ORDER BY version DESC LIMIT 1";

// Refuses a number outside 32 bits instead of cutting it off. In an append the error stops the
// write; in get_latest_edit it is caught and the photo reads as having no edit.
std::int32_t read_i32(const db::Statement& st, int col) {
  std::int64_t v = st.get_i64(col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw AppError::db("version out of range for i32: " + std::to_string(v));
  return static_cast<std::int32_t>(v);
}

}  // namespace

Json edit_version_json(const EditVersion& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["photo_id"] = v.photo_id;
  j["version"] = v.version;
  j["params_json"] = v.params_json;
  j["created_at"] = v.created_at;
  return j;
}

// The three statements of an append, borrowed from the statement cache once
// and reused for every photo of a batch.
class VersionAppender {
 public:
  explicit VersionAppender(db::Connection& conn)
      : next_(conn.prepare_cached(kNextVersion)),
        insert_(conn.prepare_cached(kInsertVersion)),
        touch_(conn.prepare_cached(kTouchPhoto)) {}

  void append(std::int64_t photo_id, std::string_view params_json) {
    next_->bind(1, photo_id);
    if (!next_->step()) throw AppError::db(std::string(kNoRowsText));
    const std::int32_t next = read_i32(*next_, 0);
    // Ends the SELECT once its number is copied out, so the statement can be bound again for the
    // next photo. The two writes below are reset for the same reason.
    next_->reset();
    insert_->bind_all(photo_id, next, params_json);
    insert_->exec();
    insert_->reset();
    touch_->bind(1, photo_id);
    touch_->exec();
    touch_->reset();
  }

 private:
  db::CachedStatement next_;
  db::CachedStatement insert_;
  db::CachedStatement touch_;
};

void append_edit_version(db::Connection& conn, std::int64_t photo_id, std::string_view params_json) {
  VersionAppender(conn).append(photo_id, params_json);
}

std::optional<std::string> latest_edit_params(db::Connection& conn, std::int64_t photo_id) {
  try {
    // Prepared inside the try, unlike in get_latest_edit, so here even a failed prepare answers
    // none.
    auto st = conn.prepare_cached(kLatestParams);
    st->bind(1, photo_id);
    if (!st->step()) return std::nullopt;
    return st->get_text(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::int64_t save_edit(db::Connection& conn, std::int64_t photo_id, std::string_view params_json) {
  editor::require_storable_edit_params(params_json);
  db::Transaction tx(conn, db::Transaction::Mode::Immediate);
  append_edit_version(conn, photo_id, params_json);
  // The INSERT's row id: the UPDATE after it does not change it.
  std::int64_t id = conn.last_insert_rowid();
  tx.commit();
  return id;
}

void revert_edits(db::Connection& conn, std::int64_t photo_id) {
  conn.execute("DELETE FROM edits WHERE photo_id = ?1", photo_id);
}

std::optional<EditVersion> get_latest_edit(db::Connection& conn, std::int64_t photo_id) {
  auto st = conn.prepare_cached(kLatestEdit);  // the one failure reported
  try {
    st->bind(1, photo_id);
    if (!st->step()) return std::nullopt;
    EditVersion v;
    v.id = st->get_i64(0);
    v.photo_id = st->get_i64(1);
    v.version = read_i32(*st, 2);
    v.params_json = st->get_text(3);
    v.created_at = st->get_text(4);
    return v;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

std::int64_t edits_copy_paste(db::Connection& conn, std::int64_t source_id,
                              const std::vector<std::int64_t>& target_ids) {
  // Read once, before any append, so that every target receives the same text.
  std::optional<std::string> params = latest_edit_params(conn, source_id);
  if (!params) return 0;
  db::Transaction tx(conn, db::Transaction::Mode::Immediate);
  std::int64_t count = 0;
  VersionAppender appender(conn);
  for (std::int64_t id : target_ids) {
    // With source 5 and targets 5, 7, 7 the first is skipped and photo 7 gets two versions, so the
    // answer is 2.
    if (id == source_id) continue;
    appender.append(id, *params);
    ++count;
  }
  tx.commit();
  return count;
}

std::int64_t preset_apply_to_photos(db::Connection& conn, std::string_view params_json,
                                    const std::vector<std::int64_t>& photo_ids) {
  editor::require_storable_edit_params(params_json);
  db::Transaction tx(conn, db::Transaction::Mode::Immediate);
  {
    // The block ends the appender, and with it the hold on its three statements, before the
    // commit.
    VersionAppender appender(conn);
    for (std::int64_t id : photo_ids) appender.append(id, params_json);
  }
  tx.commit();
  // Counts list entries, not distinct photos: the list 3, 3 appends two versions to photo 3 and
  // answers 2.
  return static_cast<std::int64_t>(photo_ids.size());
}

}  // namespace glimmerdeck::versions
