#pragma once
// A photo's edit stack: one `edits` row per kept edit, numbered 1, 2, 3 …
// per photo; the highest version is the current edit. Texts are stored and
// returned byte for byte; the commands that take a new text from the caller
// (save_edit, preset_apply_to_photos) first refuse one that is no edit
// record (editor::require_storable_edit_params: AppError Invalid, nothing
// stored). Every function runs on the main
// connection, whose mutex the caller holds; database failures throw
// AppError::Db.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::versions {

// One `edits` row as the front end sees it.
struct EditVersion {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::int32_t version = 0;
  std::string params_json;
  std::string created_at;
  bool operator==(const EditVersion&) const = default;
};

Json edit_version_json(const EditVersion& v);

// Appends the next version (MAX + 1, 1 for a photo without rows) holding
// `params_json` and stamps the photo's `modified_at`. No transaction of its
// own: batch callers run it inside theirs.
void append_edit_version(db::Connection& conn, std::int64_t photo_id, std::string_view params_json);

// The text of the photo's highest version; none when it has no version or
// the lookup fails (callers treat both as "no edit").
std::optional<std::string> latest_edit_params(db::Connection& conn, std::int64_t photo_id);

// Appends a version in one transaction and answers the new row's id; a text
// that is no edit record is refused first (AppError Invalid).
std::int64_t save_edit(db::Connection& conn, std::int64_t photo_id, std::string_view params_json);

// Deletes every version of the photo; `modified_at`, snapshots and virtual
// copies are left alone.
void revert_edits(db::Connection& conn, std::int64_t photo_id);

// The current version, or none. Only a failure to prepare the statement
// throws; a failure while reading answers none.
std::optional<EditVersion> get_latest_edit(db::Connection& conn, std::int64_t photo_id);

// Appends the source's current text to every target other than the source,
// in list order (a repeated id receives two versions), all or nothing.
// Answers the number appended; 0 without opening a transaction when the
// source has no version.
std::int64_t edits_copy_paste(db::Connection& conn, std::int64_t source_id, const std::vector<std::int64_t>& target_ids);

// Appends `params_json` to every listed photo, all or nothing; answers the
// number of ids listed. A text that is no edit record is refused first
// (AppError Invalid), before any photo is touched.
std::int64_t preset_apply_to_photos(db::Connection& conn, std::string_view params_json,
                                    const std::vector<std::int64_t>& photo_ids);

}  // namespace glimmerdeck::versions
