/*
 * Decodes image files into pixels, optionally turned upright or resized. The path forms of the
 * decoding functions open the file and hand the descriptor to the form that does the work.
 * HEIF-family files get a second chance through ffmpeg, which writes a temporary JPEG that is
 * decoded in their place. Orientation is worked out apart from decoding, and only open_upright
 * applies it.
 */
#include "thumbnails/opener.h"

#include <optional>
#include <system_error>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "core/known_folders.h"
#include "imaging/resize.h"
#include "metadata/exif.h"
#include "platform/process.h"
#include "thumbnails/thumbnails.h"
#include "util/text.h"
#include "video/tools.h"

namespace glimmerdeck::thumbnails {

namespace fs = std::filesystem;

bool is_heif_family(const fs::path& path) {
  const std::string ext = imaging::lower_extension(path);
  return imaging::heif_family_extension(ext);
}

fs::path temp_jpeg_path(std::string_view prefix) {
  fs::path dir = core::temp_dir();
  // An absolute path starts with a slash, so ffmpeg cannot take it for an option. If it cannot be
  // worked out, the folder is used as given.
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (!ec) dir = abs;
  return dir / (std::string(prefix) + util::uuid_v4() + ".jpg");
}

bool run_ffmpeg_to(const std::vector<std::string>& argv, const fs::path& output, std::vector<int> inputs) {
  try {
    platform::ProcessOptions options;
    options.inherit_fds = std::move(inputs);
    platform::ProcessResult r = platform::run_process(argv, options);
    if (!r.success()) return false;
  } catch (const AppError&) {
    return false;  // could not be started
  }
  std::error_code ec;
  // This tests only that a file is there, so the output path should be a fresh one; an older file
  // would pass too.
  return fs::exists(output, ec);
}

namespace {

// Removes a temporary file on every path out of the conversion.
struct TempFile {
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

std::string ffmpeg_input_of(const file_safety::InputFile& input) {
  // The number means something only while the input stays open and the child inherits it.
  return video::ffmpeg_input_arg("/dev/fd/" + std::to_string(input.fd()));
}

imaging::Image open_image(const fs::path& path, const imaging::DecodeOptions& options) {
  return open_image(imaging::open_image_input(path), options);
}

imaging::Image open_image(const file_safety::InputFile& input, const imaging::DecodeOptions& options) {
  const fs::path& path = input.path();
  // The extension comes from the path kept with the input, even though the bytes come from the
  // descriptor. For other formats the decoder's error goes straight to the caller.
  if (!is_heif_family(path)) return imaging::decode_file(input, options);
  try {
    return imaging::decode_file(input, options);
  } catch (const AppError&) {
    // libheif could not read it; try the external converter.
  }
  // Set up before ffmpeg runs, so that a partly written file is also removed when the conversion
  // or the second decode fails.
  TempFile tmp{temp_jpeg_path("gd-decode-")};
  const std::vector<std::string> argv = {"ffmpeg", "-y", "-i", ffmpeg_input_of(input), "-frames:v", "1",
                                         "-q:v", "2", tmp.path.string()};
  if (!run_ffmpeg_to(argv, tmp.path, {input.fd()}))
    throw AppError::other("ffmpeg decode failed: " + util::path_text(path));
  return imaging::decode_file(tmp.path, options);
}

int exif_orientation_to_apply(const fs::path& path) {
  // Code 1 leaves the pixels as they are.
  if (source_kind(path) != SourceKind::Still) return 1;
  return metadata::read_exif_orientation(path);
}

int exif_orientation_to_apply(const file_safety::InputFile& input) {
  if (source_kind(input.path()) != SourceKind::Still) return 1;
  return metadata::read_exif_orientation(input);
}

imaging::Upright upright_for(const fs::path& path, int user_degrees) {
  return imaging::Upright{exif_orientation_to_apply(path), user_degrees};
}

imaging::Upright upright_for(const file_safety::InputFile& input, int user_degrees) {
  return imaging::Upright{exif_orientation_to_apply(input), user_degrees};
}

imaging::Image open_upright(const fs::path& path, int user_degrees, const imaging::DecodeOptions& options) {
  // One open serves the pixels and the orientation.
  return open_upright(imaging::open_image_input(path), user_degrees, options);
}

imaging::Image open_upright(const file_safety::InputFile& input, int user_degrees,
                            const imaging::DecodeOptions& options) {
  // C++ does not fix which argument is evaluated first, so neither read may depend on the file
  // position the other leaves behind.
  return imaging::apply_upright(open_image(input, options), upright_for(input, user_degrees));
}

imaging::Image open_image_resized(const fs::path& path, imaging::DecodeOptions options, std::uint32_t width,
                                  std::uint32_t height) {
  return open_image_resized(imaging::open_image_input(path), options, width, height);
}

// No turn is applied, so width and height refer to the pixels as decoded. A 4000×3000 file with
// EXIF code 6 that should end up 384×512 must be requested as 512×384 and turned afterwards.
imaging::Image open_image_resized(const file_safety::InputFile& input, imaging::DecodeOptions options,
                                  std::uint32_t width, std::uint32_t height) {
  options.keep_alpha = false;
  // This family needs the whole image in memory, because open_image may have to fall back to
  // ffmpeg.
  if (is_heif_family(input.path())) {
    return imaging::resize_lanczos3(imaging::to_rgb(open_image(input, options)), width, height);
  }
  // Stays empty until the decoder reports the source size and channels, which must happen before
  // the first rows arrive.
  std::optional<imaging::Lanczos3Resizer> resizer;
  imaging::decode_rows(
      input, options,
      [&](std::uint32_t w, std::uint32_t h, std::uint8_t channels) {
        resizer.emplace(w, h, channels, width, height);
      },
      [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
        resizer->push_rows(rows, count, stride);
      });
  // Still empty here means the decoder returned without ever reporting a size.
  if (!resizer) throw AppError::image("cannot decode " + util::path_text(input.path()));
  return resizer->finish();
}

}  // namespace glimmerdeck::thumbnails
