/*
 * Turns JSON into the filter and cursor records of the photo listing. There are two ways in:
 * command arguments arrive as an already parsed value, while request bodies arrive as text and go
 * through parse() first. Both meet in the *_value readers, so the shape and field rules are the
 * same whichever way a record came.
 */
#include "commands/photo_records.h"

#include <fmt/format.h>

#include "util/tracked_json.h"

namespace glimmerdeck::commands {

namespace {

// Request bodies come from other devices: the parse is depth-limited, and a
// repeated key is refused as it is in command arguments (a plain parse would
// silently keep the last value).
nlohmann::json parse(std::string_view text) {
  util::ParsedJson parsed;
  try {
    parsed = util::parse_json_tracking(text);
  } catch (const util::JsonSyntaxError& e) {
    // Syntax errors are rethrown as ValueError, so callers have one type to handle for bad text
    // and bad fields alike.
    throw ValueError(e.what());
  }
  if (!parsed.duplicate_keys.empty()) {
    const std::string& p = parsed.duplicate_keys.front();
    std::string field;
    // The key is recorded as a path, and only its last segment is shown: "/a/album_id" gives
    // "album_id". Without a slash rfind returns npos, and npos + 1 wraps to 0, which keeps the
    // whole string.
    std::string_view seg = std::string_view(p).substr(p.rfind('/') + 1);
    for (std::size_t i = 0; i < seg.size(); ++i) {
      // Undoes the JSON Pointer escapes, "~1" for a slash and "~0" for a tilde, in a single pass.
      // "~01" therefore becomes "~1"; two successive replacements could turn it into a slash. A
      // tilde at the very end has no partner and is copied as it is.
      if (seg[i] == '~' && i + 1 < seg.size()) {
        field += seg[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        field += seg[i];
      }
    }
    throw ValueError(fmt::format("duplicate field `{}`", field));
  }
  // A member of a local is not moved implicitly on return, so without std::move the whole tree
  // would be copied.
  return std::move(parsed.value);
}

}  // namespace

queries::PhotoFilter read_photo_filter_value(const nlohmann::json& value) {
  // The expected count comes from the field table itself, so the shape check and the reader's name
  // list cannot drift apart.
  check_record_shape(value, "PhotoFilter", std::size(queries::kPhotoFilterFields));
  RecordReader r(value, {std::begin(queries::kPhotoFilterFields), std::end(queries::kPhotoFilterFields)});
  queries::PhotoFilter f;
  f.library_id = r.opt_i64("library_id");
  f.album_id = r.opt_i64("album_id");
  f.tag_id = r.opt_i64("tag_id");
  f.favorite = r.opt_bool("favorite");
  f.hidden = r.opt_bool("hidden");
  f.deleted = r.opt_bool("deleted");
  f.is_video = r.opt_bool("is_video");
  f.is_raw = r.opt_bool("is_raw");
  f.captured_from = r.opt_str("captured_from");
  f.captured_to = r.opt_str("captured_to");
  f.search = r.opt_str("search");
  f.sort = r.opt_str("sort");
  f.limit = r.opt_i64("limit");
  f.offset = r.opt_i64("offset");
  return f;
}

queries::PhotoCursor read_photo_cursor_value(const nlohmann::json& value) {
  check_record_shape(value, "PhotoCursor", 2);
  RecordReader r(value, {"captured_at", "id"});
  queries::PhotoCursor c;
  c.captured_at = r.opt_str("captured_at");
  // The id is required, while captured_at above may be empty.
  c.id = r.i64("id");
  return c;
}

queries::PhotoFilter read_photo_filter(std::string_view json_text) { return read_photo_filter_value(parse(json_text)); }

queries::PhotoCursor read_photo_cursor(std::string_view json_text) { return read_photo_cursor_value(parse(json_text)); }

}  // namespace glimmerdeck::commands
