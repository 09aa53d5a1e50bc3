#pragma once
// Photo export: library photos copied or re-encoded into a folder (named by
// a rename pattern, optionally zipped beside it), or one photo to one file.
// Never writes the database and never changes an original: every output is
// written under a temporary name and renamed into place, and a target that
// is a library original is refused before anything is written.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "print/watermark.h"
#include "file_safety/destination_guard.h"
#include "app_state/app_state.h"

namespace glimmerdeck::db {
class Connection;
}

namespace glimmerdeck::exporting {

struct ExportSpec {
  std::optional<std::uint32_t> max_dim;
  std::optional<std::string> format;
  std::optional<std::uint8_t> quality;
  std::optional<bool> strip_gps;
  std::optional<bool> strip_exif;
  std::optional<print::WatermarkSpec> watermark;
  std::optional<std::string> rename_pattern;
};

struct ExportRow {
  std::string path;
  std::string filename;
  std::optional<std::string> captured_at;
  std::string camera;
  std::int32_t rotation = 0;  // the user's clockwise rotation in degrees
};

// The rows of `ids` in ascending id (duplicates collapse, unknown ids yield
// nothing). Unreadable rows are passed over; a failing step ends the list.
// Throws Db when the query cannot be prepared or bound.
std::vector<ExportRow> read_export_rows(db::Connection& conn, const std::vector<std::int64_t>& ids);

// "jpeg" when absent, lower case; and the quality clamped to 1..100.
std::string export_kind(const ExportSpec& spec);
int export_quality(const ExportSpec& spec);

// The decode -> fit -> EXIF orientation and user rotation -> watermark part
// of a re-encoded output; the rows stream from the decoder into the resize.
imaging::Image render_export_image(const ExportRow& row, const ExportSpec& spec);

// The fitted size when a side exceeds max_dim (double-precision scale,
// rounded sides, at least 1); nullopt when no resampling is needed.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_size(std::uint32_t w, std::uint32_t h,
                                                                std::optional<std::uint32_t> max_dim);

// Writes one output per row into `dest` (created with its parents) and
// returns the files written, in write order. Every target passes
// the destination guard with `protect` and the rows' files as inputs before
// anything is written; a refusal is Invalid "export target …". With a
// format other than "original" a video is copied as it is under its own
// extension; a photo that cannot be rendered fails with an error that names it.
std::vector<std::filesystem::path> export_photos_to_dir(const std::vector<ExportRow>& rows,
                                                        const std::filesystem::path& dest, const ExportSpec& spec,
                                                        const file_safety::ProtectedFiles& protect);

// The whole command: rows read under the main lock, files written, the zip
// of this call's files directly in dest_dir when asked. Returns dest_dir as
// given or the archive path.
std::string export_photos(AppState& state, const std::vector<std::int64_t>& ids, const std::string& dest_dir,
                          const ExportSpec& spec, bool as_zip);

// One photo to one path: the original's bytes, or with apply_edits the
// upright render (EXIF orientation, the user's rotation, then the latest
// saved edit) when the photo has a saved edit or a user rotation.
void export_photo(AppState& state, std::int64_t photo_id, const std::string& dest_path, bool apply_edits);

}  // namespace glimmerdeck::exporting
