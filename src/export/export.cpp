#include "export/export.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app_state/protected_files.h"
#include "file_safety/input_file.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/rows.h"
#include "editor/edit_params.h"
#include "editor/render.h"
#include "export/names.h"
#include "export/ordered_run.h"
#include "export/zip_writer.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/orientation.h"
#include "imaging/triangle.h"
#include "metadata/exif.h"
#include "thumbnails/opener.h"
#include "file_safety/atomic_file.h"
#include "util/cores.h"
#include "util/mime.h"
#include "util/text.h"

namespace glimmerdeck::exporting {
namespace fs = std::filesystem;
namespace {


// "<path>: <system text>", the form the export's file errors take.
AppError file_error(const fs::path& path, int err) {
  return AppError::io(fmt::format("{}: {}", util::path_text(path), std::strerror(err)));
}

// The original of an export, opened once; what is copied or rendered is
// read from that descriptor. A file that cannot be opened is file_error; a
// refused one (the library database, not a regular file) keeps its words.
file_safety::InputFile open_original(const fs::path& from) {
  try {
    return file_safety::open_input(from, "the photo");
  } catch (const file_safety::InputOpenError& e) {
    throw file_error(from, e.error());
  }
}

// The whole of `in` appended to `out`. Throws file_error naming the file.
void copy_bytes(const file_safety::InputFile& in, int out) {
  off_t at = 0;
  while (true) {
    const ssize_t n = ::sendfile(out, in.fd(), &at, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_error(in.path(), errno);
    if (n == 0) break;
  }
}

// Formats whose metadata Exiv2 can rewrite in place.
bool strippable(const std::string& path) {
  return util::format_of(imaging::lower_extension(path)).tags_rewritable;
}

bool wants_strip(const ExportSpec& spec) { return spec.strip_gps.value_or(false) || spec.strip_exif.value_or(false); }

void strip_metadata(const fs::path& file, const ExportSpec& spec) {
  metadata::init_exiv2();
  try {
    auto image = Exiv2::ImageFactory::open(file.string());
    image->readMetadata();
    if (spec.strip_exif.value_or(false)) {
      image->clearExifData();
      image->clearXmpData();
      image->clearIptcData();
    } else {
      Exiv2::ExifData& exif = image->exifData();
      for (auto it = exif.begin(); it != exif.end();) {
        if (it->groupName() == "GPSInfo" || it->key() == "Exif.Image.GPSTag") {
          it = exif.erase(it);
        } else {
          ++it;
        }
      }
      Exiv2::XmpData& xmp = image->xmpData();
      for (auto it = xmp.begin(); it != xmp.end();) {
        if (it->key().rfind("Xmp.exif.GPS", 0) == 0) {
          it = xmp.erase(it);
        } else {
          ++it;
        }
      }
    }
    image->writeMetadata();
  } catch (const std::exception& e) {
    throw AppError::exif(fmt::format("{}: {}", util::path_text(file), e.what()));
  }
}

// Copies the original under a temporary name, drops the metadata the export
// settings ask to strip, and renames it into place. A new copy takes the
// original's permission bits, a replaced file keeps its own.
void copy_original(const ExportRow& row, const fs::path& target, const ExportSpec& spec) {
  struct stat existing {};
  const bool replaces = ::stat(target.c_str(), &existing) == 0;
  std::optional<file_safety::AtomicFile> file;
  try {
    file.emplace(target);
  } catch (const file_safety::AtomicFileError& e) {
    throw file_error(row.path, e.error());  // the copy's failure, named as it always was
  }
  const file_safety::InputFile original = open_original(row.path);
  copy_bytes(original, file->fd());
  struct stat source {};
  if (!replaces && ::fstat(original.fd(), &source) == 0) ::fchmod(file->fd(), source.st_mode & 0777);
  // The copy is this writer's own temporary file, rewritten in place by name.
  if (wants_strip(spec)) strip_metadata(file->temp_path(), spec);
  try {
    file->commit();
  } catch (const file_safety::AtomicFileError& e) {
    throw file_error(target, e.error());
  }
}

// A failure to write a WebP or PNG output is reported as an image error,
// like its encoder's; a JPEG's stays a file error.
AppError output_error(const AppError& e, const std::string& kind) {
  return kind == "webp" || kind == "png" ? AppError::image(e.text()) : e;
}

std::vector<std::uint8_t> encode_output(const imaging::Image& img, const std::string& kind, int quality) {
  return kind == "webp" || kind == "png" ? imaging::encode_for_extension(img, kind) : imaging::encode_jpeg(img, quality);
}

// The error of one photo's render, saying which photo it was.
AppError naming_photo(const AppError& e, const std::string& path) {
  const std::string name = util::path_text(path);
  if (e.text().find(name) != std::string::npos) return e;
  return AppError(e.kind(), fmt::format("{}: {}", name, e.text()));
}

constexpr const char* kTargetWord = "export target";

// Encoded outputs a worker may finish ahead of the writer: a few megabytes
// each at most, enough that a photo several times slower than the others
// does not idle the cores behind it.
constexpr std::size_t kWindowPerWorker = 3;

}  // namespace

std::vector<ExportRow> read_export_rows(db::Connection& conn, const std::vector<std::int64_t>& ids) {
  std::string sql =
      "SELECT p.path, p.filename, p.captured_at, COALESCE(e.camera_model, e.camera_make, ''), "
      "COALESCE(p.orientation, 0) FROM photos p LEFT JOIN exif e ON e.photo_id = p.id WHERE p.id IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ORDER BY p.id";
  auto st = conn.prepare_cached(sql);
  for (std::size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
  std::vector<ExportRow> rows;
  db::each_row(*st, [&] {
    if (st->column_type(0) != 3 || st->column_type(1) != 3) return;  // SQLITE_TEXT
    ExportRow row;
    row.path = st->get_text(0);
    row.filename = st->get_text(1);
    if (st->column_type(2) == 3) row.captured_at = st->get_text(2);
    if (st->column_type(3) == 3) row.camera = st->get_text(3);
    if (st->column_type(4) == 1) {  // SQLITE_INTEGER
      row.rotation = imaging::normalize_degrees(static_cast<int>(st->get_i64(4) % 360));
    }
    rows.push_back(std::move(row));
  });
  return rows;
}

std::string export_kind(const ExportSpec& spec) { return util::ascii_lower(spec.format.value_or("jpeg")); }

int export_quality(const ExportSpec& spec) {
  int q = spec.quality.value_or(85);
  return std::clamp(q, 1, 100);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_size(std::uint32_t w, std::uint32_t h,
                                                                std::optional<std::uint32_t> max_dim) {
  if (!max_dim || (w <= *max_dim && h <= *max_dim) || w == 0 || h == 0) return std::nullopt;
  const double scale = std::min(static_cast<double>(*max_dim) / w, static_cast<double>(*max_dim) / h);
  auto side = [&](std::uint32_t v) {
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(static_cast<double>(v) * scale)));
  };
  return std::pair{side(w), side(h)};
}

imaging::Image render_export_image(const ExportRow& row, const ExportSpec& spec) {
  // The header's size lets a JPEG decode at a reduced scale that still
  // covers the fitted size. The fit is worked out in the file's own axes:
  // fit_size gives the same two sides whichever way round the image stands,
  // so the image is resized before it is turned (fewer pixels to turn).
  const file_safety::InputFile original = open_original(row.path);
  std::optional<imaging::ImageHeader> header;
  try {
    header = imaging::read_image_header(original);
  } catch (const AppError&) {
    // The decoder below reports an unreadable file.
  }
  const int orientation = header ? header->orientation : 1;
  imaging::DecodeOptions options;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> target;
  if (header) {
    target = fit_size(header->width, header->height, spec.max_dim);
    if (target) options.jpeg_shrink = imaging::jpeg_shrink_for(row.path, *header, target->first, target->second);
  }
  // Without a header, or when it disagrees with a full-size decode, the
  // decoded pixels decide.
  auto target_for = [&](std::uint32_t w, std::uint32_t h) {
    if (!header || (options.jpeg_shrink == 1 && (header->width != w || header->height != h))) {
      return fit_size(w, h, spec.max_dim);
    }
    return target;
  };
  imaging::Image img;
  if (thumbnails::is_heif_family(row.path)) {
    img = thumbnails::open_image(original, options);
    const auto t = target_for(img.width, img.height);
    if (t && (t->first != img.width || t->second != img.height)) img = imaging::resize_triangle(img, t->first, t->second);
  } else {
    // The rows stream into the resize: the full-size picture is never held.
    std::optional<imaging::TriangleResizer> resizer;
    std::uint32_t filled = 0;
    imaging::decode_rows(
        original, options,
        [&](std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
          const auto t = target_for(w, h);
          if (t && (t->first != w || t->second != h)) {
            resizer.emplace(w, h, channels, t->first, t->second);
          } else {
            img = imaging::Image{w, h, channels, {}};
            img.pixels.resize(img.stride() * h);
          }
        },
        [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
          if (resizer) return resizer->push_rows(rows, count, stride);
          for (std::uint32_t k = 0; k < count; ++k, ++filled) {
            std::memcpy(img.row(filled), rows + k * stride, img.stride());
          }
        });
    if (resizer) img = resizer->finish();
  }
  img = imaging::apply_exif_orientation(std::move(img), orientation);
  img = imaging::apply_user_rotation(std::move(img), row.rotation);
  if (spec.watermark) img = print::apply_watermark(std::move(img), *spec.watermark);
  return img;
}

std::vector<fs::path> export_photos_to_dir(const std::vector<ExportRow>& rows, const fs::path& dest,
                                           const ExportSpec& spec, const file_safety::ProtectedFiles& protect) {
  const std::string kind = export_kind(spec);
  const int quality = export_quality(spec);
  check_rename_pattern(spec.rename_pattern);

  // Every name and every refusal before the first byte is written.
  UniqueNames names;
  std::vector<fs::path> targets;
  targets.reserve(rows.size());
  std::uint32_t n = 1;
  // A video has no re-encoded form here: it goes out as it is, under its own extension.
  std::vector<bool> as_is(rows.size(), false);
  for (std::size_t i = 0; i < rows.size(); ++i)
    as_is[i] = kind != "original" && util::format_of(imaging::lower_extension(rows[i].path)).media ==
                                         util::MediaClass::Video;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExportRow& row = rows[i];
    const std::string ext = output_extension(as_is[i] ? "original" : kind, row.path);
    const std::string name =
        names.claim(output_name(spec.rename_pattern, row.filename, n, row.camera, row.captured_at, ext));
    targets.push_back((dest / name).lexically_normal());
    ++n;
    if (kind == "original" && wants_strip(spec) && !strippable(row.path)) {
      throw AppError::invalid(fmt::format("cannot remove metadata from {}: its format cannot be rewritten",
                                          util::path_text(row.path)));
    }
  }
  std::vector<std::string> inputs;
  inputs.reserve(rows.size());
  for (const auto& row : rows) inputs.push_back(row.path);
  file_safety::DestinationGuard guard(protect, std::move(inputs), kTargetWord);
  for (const auto& t : targets) guard.check(t);

  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) throw AppError::io(fmt::format("{}: {}", util::path_text(dest), ec.message()));

  std::vector<fs::path> written;
  if (kind == "original") {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      copy_original(rows[i], targets[i], spec);
      written.push_back(targets[i]);
    }
    return written;
  }
  // Re-encoded outputs are rendered and encoded on every usable core and
  // written by this thread in row order, each only after every earlier row
  // succeeded: the folder ends as a one-by-one export would leave it, and a
  // kill leaves at most one temporary file in it. A slow photo holds back
  // only the writes behind it; the window bounds how many finished outputs
  // wait for it in memory.
  const unsigned workers = util::usable_cores();
  run_in_order(
      rows.size(), workers, kWindowPerWorker * workers,
      [&](std::size_t i) -> std::vector<std::uint8_t> {
        if (as_is[i]) return {};
        try {
          return encode_output(render_export_image(rows[i], spec), kind, quality);
        } catch (const AppError& e) {
          throw naming_photo(e, rows[i].path);
        }
      },
      [&](std::size_t i, std::vector<std::uint8_t>&& bytes) {
        if (as_is[i]) {
          copy_original(rows[i], targets[i], ExportSpec{});
        } else {
          try {
            file_safety::write_file_atomic(targets[i], bytes, file_safety::Durability::Kept);
          } catch (const AppError& e) {
            throw output_error(e, kind);
          }
        }
        written.push_back(targets[i]);
      });
  return written;
}

namespace {

// A copy cannot be made into a folder that is not there; the error names the
// destination rather than the source the copy would have read.
void require_folder_of(const fs::path& target) {
  struct stat st {};
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (::stat(folder.c_str(), &st) != 0) throw AppError::from_errno(errno, util::path_text(target));
  if (!S_ISDIR(st.st_mode)) throw AppError::from_errno(ENOTDIR, util::path_text(target));
}

}  // namespace

std::string export_photos(AppState& state, const std::vector<std::int64_t>& ids, const std::string& dest_dir,
                          const ExportSpec& spec, bool as_zip) {
  std::vector<ExportRow> rows;
  {
    auto conn = state.db->lock();
    rows = read_export_rows(*conn, ids);
  }
  const fs::path dest(dest_dir);
  const file_safety::ProtectedFiles protect = app_state::protected_files(state);
  std::optional<fs::path> archive;
  if (as_zip) {
    archive = archive_path_for(dest_dir);
    // The archive must not land on a protected file either.
    std::vector<std::string> inputs;
    for (const auto& row : rows) inputs.push_back(row.path);
    file_safety::check_destination(*archive, protect, std::move(inputs), kTargetWord);
  }
  const auto written = export_photos_to_dir(rows, dest, spec, protect);
  if (!archive) return dest_dir;

  // Only this call's files lying directly in the folder, in write order.
  std::vector<fs::path> members;
  for (const auto& f : written) {
    if (f.parent_path() == dest && fs::is_regular_file(fs::symlink_status(f))) members.push_back(f);
  }
  zip_files(*archive, members);
  return util::path_text(*archive);
}

void export_photo(AppState& state, std::int64_t photo_id, const std::string& dest_path, bool apply_edits) {
  std::string path;
  std::int32_t rotation = 0;
  std::optional<std::string> edit;
  const fs::path dest(dest_path);
  {
    auto conn = state.db->lock();
    auto st = conn->prepare_cached("SELECT path, COALESCE(orientation, 0) FROM photos WHERE id = ?1");
    st->bind(1, photo_id);
    if (!st->step()) throw AppError::db(std::string(kNoRowsText));
    path = st->get_text(0);
    rotation = static_cast<std::int32_t>(std::clamp<std::int64_t>(st->get_i64(1), INT32_MIN, INT32_MAX));
    if (apply_edits) {
      auto e = conn->prepare_cached("SELECT params_json FROM edits WHERE photo_id = ?1 ORDER BY version DESC LIMIT 1");
      e->bind(1, photo_id);
      if (e->step()) edit = e->get_text(0);
    }
  }
  file_safety::check_destination(dest, app_state::protected_files(state), {path}, kTargetWord);
  require_folder_of(dest);
  // A photo the user turned is rendered upright even with nothing edited:
  // the copy of the original would show it as stored.
  const bool turned = imaging::normalize_degrees(static_cast<int>(rotation % 360)) != 0;
  if (edit || (apply_edits && turned)) {
    const editor::EditParams params = edit ? editor::parse_edit_params(*edit) : editor::EditParams{};
    // Turned by its EXIF orientation and the user's rotation, then edited.
    editor::render_edited_file(path, params, dest, rotation);
    return;
  }
  ExportRow row;
  row.path = path;
  copy_original(row, dest, ExportSpec{});
}

}  // namespace glimmerdeck::exporting
