#include "share/browser_image.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/logging.h"
#include "imaging/encode.h"
#include "thumbnails/opener.h"
#include "thumbnails/thumbnails.h"
#include "util/mime.h"
#include "util/text.h"
#include "video/tools.h"

namespace glimmerdeck::share {

namespace fs = std::filesystem;

namespace {

constexpr int kRenditionQuality = 90;

struct TempFile {
  fs::path path;
  ~TempFile() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// The original, opened once. A visitor is told no more than that the file is
// gone when the opener refuses it; the log says why.
file_safety::InputFile open_original(const fs::path& original) {
  try {
    return file_safety::open_input(original, "the shared photo");
  } catch (const file_safety::InputOpenError&) {
    throw AppError::not_found("file gone");
  } catch (const AppError& e) {
    core::logger("glimmerdeck_lib::share")->warn("not served: {}", e.text());
    throw AppError::not_found("file gone");
  }
}

// The upright frame a video's tile shows: the one at 1 s, as its thumbnail
// has, else the first (a clip shorter than a second). ffmpeg reads the
// opened video through the descriptor it inherits, never by its name.
imaging::Image poster_frame(const file_safety::InputFile& video, std::int32_t user_degrees) {
  TempFile tmp{thumbnails::temp_jpeg_path("gd-share-poster-")};
  const std::string input = thumbnails::ffmpeg_input_of(video);
  for (const char* at : {"00:00:01.000", "0"}) {
    const std::vector<std::string> argv = {video::ffmpeg_path(), "-y", "-ss", at, "-i", input, "-frames:v", "1",
                                           "-q:v", "2", tmp.path.string()};
    // ffmpeg turns frames by the container's rotation itself.
    if (thumbnails::run_ffmpeg_to(argv, tmp.path, {video.fd()}))
      return thumbnails::open_upright(tmp.path, user_degrees);
  }
  throw AppError::other("no frame in video " + util::path_text(video.path()));
}

}  // namespace

bool shown_as_is(const fs::path& original, std::int32_t user_degrees) {
  if (user_degrees % 360 != 0) return false;
  const std::string_view type = util::mime_for_path(original);
  return type == "image/jpeg" || type == "image/png" || type == "image/webp" || type == "image/gif";
}

BrowserImage browser_image(const fs::path& original, std::int64_t photo_id, std::int32_t user_degrees,
                           std::int64_t cache_epoch, const fs::path& cache_dir) {
  file_safety::InputFile file = open_original(original);
  if (shown_as_is(original, user_degrees)) {
    // An empty file would be an empty 200 and a broken tile.
    if (file.size() == 0) throw AppError::image("empty file " + util::path_text(original));
    return {std::move(file), std::string(util::mime_for_path(original))};
  }
  const fs::path out =
      cache_dir / ("share-" + std::to_string(photo_id) + "-" + std::to_string(cache_epoch) + "-" +
                   std::to_string(user_degrees) + ".jpg");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(out, ec))) {
    imaging::Image upright = thumbnails::source_kind(original) == thumbnails::SourceKind::Video
                                 ? poster_frame(file, user_degrees)
                                 : thumbnails::open_upright(file, user_degrees);
    fs::create_directories(cache_dir, ec);
    imaging::write_jpeg_file(out, upright, kRenditionQuality, file_safety::Durability::Cache);
  }
  return {file_safety::open_input(out, "the rendition"), "image/jpeg"};
}

}  // namespace glimmerdeck::share
