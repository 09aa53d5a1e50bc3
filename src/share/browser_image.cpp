#include "share/browser_image.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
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

// The upright frame a video's tile shows: the one at 1 s, as its thumbnail
// has, else the first (a clip shorter than a second).
imaging::Image poster_frame(const fs::path& video, std::int32_t user_degrees) {
  TempFile tmp{thumbnails::temp_jpeg_path("gd-share-poster-")};
  const std::string input = video::ffmpeg_input_arg(video);
  for (const char* at : {"00:00:01.000", "0"}) {
    const std::vector<std::string> argv = {video::ffmpeg_path(), "-y", "-ss", at, "-i", input, "-frames:v", "1",
                                           "-q:v", "2", tmp.path.string()};
    // ffmpeg turns frames by the container's rotation itself.
    if (thumbnails::run_ffmpeg_to(argv, tmp.path)) return thumbnails::open_upright(tmp.path, user_degrees);
  }
  throw AppError::other("no frame in video " + util::path_text(video));
}

}  // namespace

bool shown_as_is(const fs::path& original, std::int32_t user_degrees) {
  if (user_degrees % 360 != 0) return false;
  const std::string_view type = util::mime_for_path(original);
  return type == "image/jpeg" || type == "image/png" || type == "image/webp" || type == "image/gif";
}

BrowserImage browser_image(const fs::path& original, std::int64_t photo_id, std::int32_t user_degrees,
                           std::int64_t cache_epoch, const fs::path& cache_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(original, ec)) throw AppError::not_found("file gone");
  if (shown_as_is(original, user_degrees)) return {original, std::string(util::mime_for_path(original))};
  const fs::path out =
      cache_dir / ("share-" + std::to_string(photo_id) + "-" + std::to_string(cache_epoch) + "-" +
                   std::to_string(user_degrees) + ".jpg");
  if (fs::exists(fs::symlink_status(out, ec))) return {out, "image/jpeg"};
  imaging::Image upright = thumbnails::source_kind(original) == thumbnails::SourceKind::Video
                               ? poster_frame(original, user_degrees)
                               : thumbnails::open_upright(original, user_degrees);
  fs::create_directories(cache_dir, ec);
  imaging::write_jpeg_file(out, upright, kRenditionQuality, util::Durability::Cache);
  return {out, "image/jpeg"};
}

}  // namespace glimmerdeck::share
