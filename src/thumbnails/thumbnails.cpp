/*
 * Turns a source file into a cached JPEG and clears such files away again. ensure_thumbnail first
 * tries the cache, then picks a route by file extension: stills are decoded here, videos go
 * through ffmpeg, and HEIF-family files try the image library before ffmpeg. The two ffmpeg routes
 * end in a placeholder when no frame can be had, whereas a still that fails throws. The cache file
 * name does not depend on rotation, which shapes both the cache check and the need to delete files
 * when a rotation changes. The deletion functions walk the cache folders without following links.
 */
#include "thumbnails/thumbnails.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/paths.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/orientation.h"
#include "imaging/resize.h"
#include "thumbnails/layout.h"
#include "thumbnails/opener.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"
#include "video/tools.h"

namespace glimmerdeck::thumbnails {

namespace fs = std::filesystem;

namespace {

// Removes the temporary frame when the scope ends, by return or by exception. The return value is
// computed before that, so the frame is still there while it is opened and rendered. An empty path
// means there is nothing to remove.
struct TempFile {
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// A path that cannot be examined counts as absent, which leads to a fresh render instead of an
// exception.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

imaging::Size swapped(imaging::Size s) { return {s.height, s.width}; }

// The still route: the header gives the full size and the EXIF reader the orientation,
// so a JPEG can be decoded at a reduced DCT scale that still covers the
// target, and the resize happens before the (cheaper, smaller) turns. Resizing
// commutes with quarter turns and mirrors for this symmetric filter.
// One open of the source serves the header, the orientation and the pixels.
imaging::Image render_still(const file_safety::InputFile& source, std::uint32_t pixels, int rotation) {
  imaging::ImageHeader header = imaging::read_image_header(source);
  const imaging::Upright turn = upright_for(source, rotation);
  const bool swap = imaging::upright_swaps_axes(turn);
  // The box must be fitted to the picture as it will be seen, so the sides are exchanged first
  // when the turn is a quarter. With a 6000x4000 file turned that way and 300 pixels wanted, shown
  // is 4000x6000 and final_size 200x300.
  imaging::Size shown{header.width, header.height};
  if (swap) shown = swapped(shown);
  const imaging::Size final_size = imaging::fit_longest_side(shown.width, shown.height, pixels);
  // The resize runs before the turn, so its target goes back to the file's own axes: 200x300
  // becomes 300x200, and apply_upright then yields 200x300.
  const imaging::Size pre = swap ? swapped(final_size) : final_size;

  imaging::DecodeOptions options;
  // The result is written as JPEG, which has no alpha channel.
  options.keep_alpha = false;
  // The largest DCT scale-down that still covers the target; Lanczos does the rest.
  options.jpeg_shrink = imaging::jpeg_shrink_for(source.path(), header, pre.width, pre.height);
  return imaging::apply_upright(open_image_resized(source, options, pre.width, pre.height), turn);
}

// Frames from ffmpeg and HEIF-family images: no EXIF orientation of the file applies.
imaging::Image render_decoded(imaging::Image img, std::uint32_t pixels, int rotation) {
  // Orientation 1 is EXIF's upright value, so only the user's rotation acts. It is applied before
  // measuring, so width and height below are already those of the turned picture.
  img = imaging::apply_upright(imaging::to_rgb(std::move(img)), imaging::Upright{1, rotation});
  const imaging::Size size = imaging::fit_longest_side(img.width, img.height, pixels);
  return imaging::resize_lanczos3(img, size.width, size.height);
}

fs::path write_placeholder(const fs::path& target, std::uint32_t pixels) {
  try {
    imaging::write_jpeg_file(target, placeholder_thumbnail(pixels), kPlaceholderQuality, file_safety::Durability::Cache);
  } catch (const AppError& e) {
    // Any failure to encode or write the placeholder reaches the caller as an Image error with the
    // same text, whatever its kind was.
    throw AppError::image(e.text());
  }
  return target;
}

fs::path write_thumbnail(const fs::path& target, const imaging::Image& img) {
  std::vector<std::uint8_t> bytes = imaging::encode_jpeg(img, kThumbnailQuality);  // Image on failure
  file_safety::write_file_atomic(target, bytes, file_safety::Durability::Cache);  // Io on failure
  return target;
}

}  // namespace

RenderTools default_render_tools() { return RenderTools{video::ffmpeg_path()}; }

// Looks at the name alone and never opens the file. An extension in neither group, or none at all,
// falls through to Still, where the decoder decides whether it can be read.
SourceKind source_kind(const fs::path& source) {
  const std::string ext = imaging::lower_extension(source);
  static constexpr std::string_view kVideo[] = {"mp4", "mov", "avi", "mkv", "m4v", "3gp", "wmv", "flv", "webm"};
  if (std::find(std::begin(kVideo), std::end(kVideo), ext) != std::end(kVideo)) return SourceKind::Video;
  if (imaging::heif_family_extension(ext)) return SourceKind::HeifFamily;
  return SourceKind::Still;
}

imaging::Image placeholder_thumbnail(std::uint32_t pixels) {
  // The minimum side also keeps n - 1 above zero for the division that places each row in the
  // gradient.
  const std::uint32_t n = std::max<std::uint32_t>(pixels, 64);
  imaging::Image img;
  img.width = n;
  img.height = n;
  img.channels = 3;
  img.pixels.resize(static_cast<std::size_t>(n) * n * 3);
  auto channel = [](float top, float bottom, float t) {
    // Blends linearly from top to bottom. With n = 64, row 32 has t of about 0.508, so red and
    // green come to 236.87 and are stored as 236; row 63 has t = 1 and gives exactly 229.
    float v = top * (1.0f - t) + bottom * t;
    v = std::clamp(v, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);  // truncation toward zero
  };
  for (std::uint32_t y = 0; y < n; ++y) {
    const float t = static_cast<float>(y) / static_cast<float>(n - 1);
    const std::uint8_t rg = channel(245.0f, 229.0f, t);
    const std::uint8_t b = channel(247.0f, 231.0f, t);
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < n; ++x) {
      row[3 * x] = rg;
      row[3 * x + 1] = rg;
      row[3 * x + 2] = b;
    }
  }
  return img;
}

fs::path ensure_thumbnail(const fs::path& root, const fs::path& source, std::string_view key,
                          std::string_view size_key, std::int32_t rotation) {
  return ensure_thumbnail(root, source, key, size_key, rotation, default_render_tools());
}

fs::path ensure_thumbnail(const fs::path& root, const fs::path& source, std::string_view key,
                          std::string_view size_key, std::int32_t rotation, const RenderTools& tools) {
  // Both calls come before any disk access, so a key or size name they reject throws without
  // leaving a file behind.
  const std::uint32_t pixels = size_pixels(size_key);
  const fs::path target = thumbnail_path(root, key, size_key);

  // Only an unrotated photo may use a file already on disk. The name does not tell which rotation
  // a file was rendered with, so any other value, 360 included, renders again and overwrites the
  // target.
  if (rotation == 0) {
    if (exists_quietly(target)) return target;
    // A file from the older layout is moved to its present place instead of being rendered again.
    // If the move fails, the code goes on to a normal render.
    const fs::path legacy = legacy_thumbnail_path(root, key, size_key);
    if (exists_quietly(legacy)) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      fs::rename(legacy, target, ec);
      if (!ec) return target;
    }
  }

  switch (source_kind(source)) {
    case SourceKind::Video: {
      // ffmpeg reads the checked file through the descriptor it inherits.
      std::optional<file_safety::InputFile> input;
      try {
        input.emplace(file_safety::open_input(source, "the video"));
      } catch (const AppError&) {
        return write_placeholder(target, pixels);
      }
      TempFile tmp{temp_jpeg_path("gd-vthumb-")};
      // Takes a single frame one second in. Standing before -i, the seek applies to the input, and
      // -y lets ffmpeg overwrite an existing output file without asking.
      const std::vector<std::string> argv = {tools.ffmpeg, "-y",   "-ss", "00:00:01.000", "-i",
                                             ffmpeg_input_of(*input), "-frames:v", "1", "-q:v", "2",
                                             tmp.path.string()};
      // The descriptor is handed over for the child process to inherit, matching the input
      // argument built from the same open file.
      if (!run_ffmpeg_to(argv, tmp.path, {input->fd()})) return write_placeholder(target, pixels);
      return write_thumbnail(target, render_decoded(open_image(tmp.path), pixels, rotation));
    }
    case SourceKind::HeifFamily: {
      std::optional<file_safety::InputFile> input;
      try {
        input.emplace(imaging::open_image_input(source));
      } catch (const AppError& e) {
        core::logger("glimmerdeck_lib::thumbnails")
            ->warn("HEIC decode failed for {}: {}", util::path_text(source), e.printed());
        return write_placeholder(target, pixels);
      }
      // libheif through the image library first; ffmpeg only when that fails.
      std::optional<imaging::Image> decoded;
      try {
        imaging::DecodeOptions options;
        options.keep_alpha = false;
        decoded = imaging::decode_file(*input, options);
      } catch (const AppError&) {
      }
      // Kept outside the try block above: only a failed decode leads to ffmpeg, while an error in
      // turning, resizing or writing goes to the caller.
      if (decoded) return write_thumbnail(target, render_decoded(std::move(*decoded), pixels, rotation));
      TempFile tmp{temp_jpeg_path("gd-heic-")};
      const std::vector<std::string> argv = {tools.ffmpeg, "-y", "-i", ffmpeg_input_of(*input), "-frames:v", "1",
                                             "-q:v", "2", tmp.path.string()};
      if (!run_ffmpeg_to(argv, tmp.path, {input->fd()})) {
        // Built only for its printed form in the log; it is not thrown, and the caller gets the
        // placeholder.
        AppError err = AppError::other("ffmpeg HEIC decode failed for " + util::path_text(source));
        core::logger("glimmerdeck_lib::thumbnails")
            ->warn("HEIC decode failed for {}: {}", util::path_text(source), err.printed());
        return write_placeholder(target, pixels);
      }
      return write_thumbnail(target, render_decoded(open_image(tmp.path), pixels, rotation));
    }
    case SourceKind::Still:
      break;
  }
  // Stills have no placeholder: errors from opening, decoding or writing reach the caller, and no
  // file is written in place of the picture.
  return write_thumbnail(target, render_still(imaging::open_image_input(source), pixels, rotation));
}

void remove_photo_thumbnails(const fs::path& root, const std::vector<std::string>& keys) {
  static constexpr std::string_view kSizes[] = {"xs", "sm", "md", "lg"};
  for (const std::string& key : keys) {
    for (std::string_view size : kSizes) {
      try {
        std::error_code ec;
        // A missing file is not an error for remove, so keys with only some of the sizes rendered
        // need no special case.
        fs::remove(thumbnail_path(root, key, size), ec);
      } catch (const AppError&) {
        // A key that cannot name a thumbnail has no file to remove.
      }
    }
  }
}

namespace {

// symlink_status describes the link itself, so a link to a folder is not entered and the clean-up
// does not delete files in the folder it points to.
bool is_real_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

// A link counts as a file here because removing it deletes the link and leaves its target alone.
bool is_file_like(const fs::directory_entry& e) {
  std::error_code ec;
  auto t = e.symlink_status(ec).type();
  return t == fs::file_type::regular || t == fs::file_type::symlink;
}

void remove_counted(const fs::path& p, std::int64_t& count, std::error_code* first_error) {
  std::error_code ec;
  // A file that has already gone returns false with no error, so it is neither counted nor
  // reported. Only the first real error is kept, and later files are still tried.
  if (fs::remove(p, ec)) {
    ++count;
  } else if (ec && first_error && !*first_error) {
    *first_error = ec;
  }
}

// Deletes the files directly in `dir` that `keep` does not reject.
template <class Pred>
void remove_files_in(const fs::path& dir, Pred wanted, std::int64_t& count, std::error_code* first_error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    if (first_error && !*first_error) *first_error = ec;
    return;
  }
  // Names are collected first and deleted afterwards, because whether a directory iterator sees
  // changes made during the walk is unspecified.
  std::vector<fs::path> victims;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_file_like(*it) && wanted(it->path().filename().string())) victims.push_back(it->path());
  }
  for (const fs::path& p : victims) remove_counted(p, count, first_error);
}

}  // namespace

std::int64_t delete_cached_images(const fs::path& root, std::error_code* first_error) {
  std::int64_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) {
    if (first_error && !*first_error) *first_error = ec;
    return 0;
  }
  // Only real folders directly under the root are gathered, so files lying in the root itself are
  // never candidates.
  std::vector<fs::directory_entry> folders;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_real_dir(*it)) folders.push_back(*it);
  }
  auto thumbnail_file = [](const std::string& name) { return is_thumbnail_file_name(name); };
  for (const fs::directory_entry& folder : folders) {
    const std::string name = folder.path().filename().string();
    if (name == kPreviewFolder) {
      // The editor's preview cache: every file in it is a cached render.
      remove_files_in(folder.path(), [](const std::string& n) { return !n.empty(); }, count, first_error);
      continue;
    }
    // Downloaded originals are never cache, wherever a root override puts them.
    if (name == "_imports") continue;
    remove_files_in(folder.path(), thumbnail_file, count, first_error);  // one-level layout
    // The current layout lies one folder deeper. The subfolders are listed before any of their
    // files are removed, and a folder that cannot be read is simply passed over.
    std::error_code sub_ec;
    fs::directory_iterator sub(folder.path(), sub_ec);
    std::vector<fs::path> subfolders;
    for (; !sub_ec && sub != end; sub.increment(sub_ec)) {
      if (is_real_dir(*sub)) subfolders.push_back(sub->path());
    }
    for (const fs::path& s : subfolders) remove_files_in(s, thumbnail_file, count, first_error);
  }
  return count;
}

std::int64_t rebake_all_thumbnails(const fs::path& root) { return delete_cached_images(root, nullptr); }

fs::path thumbnail_file_for_photo(db::SharedConnection& shared, std::int64_t photo_id, std::string_view size_key) {
  std::string sha;
  {
    auto conn = shared.lock();
    try {
      auto st = conn->prepare_cached("SELECT sha256 FROM photos WHERE id = ?1 AND deleted_at IS NULL LIMIT 1");
      st->bind(1, photo_id);
      // An unknown id, a trashed photo and a missing hash give the same answer. There is no
      // fallback to uuid here, unlike the lookup used for rendering.
      if (!st->step() || st->is_null(0)) throw AppError::invalid("photo not found");
      sha = st->get_text(0);
    } catch (const AppError& e) {
      // The refusal thrown above passes through unchanged, while a database failure is reported
      // with the same "photo not found".
      if (e.kind() == AppError::Kind::Invalid) throw;
      throw AppError::invalid("photo not found");
    }
  }
  const fs::path root = core::thumbs_root_global();
  if (root.empty()) throw AppError::other("thumbs dir not initialized");
  return thumbnail_path(root, sha, size_key);
}

}  // namespace glimmerdeck::thumbnails
