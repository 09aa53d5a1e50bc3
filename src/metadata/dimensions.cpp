// Pixel dimensions: the image header through the image layer, else ffprobe.
#include <charconv>
#include <chrono>

#include "imaging/decode.h"
#include "metadata/exif.h"
#include "platform/process.h"
#include "util/mime.h"
#include "util/text.h"
#include "video/tools.h"

namespace glimmerdeck::metadata {
namespace {

bool probed_extension(std::string_view ext) {
  const util::MediaFormat* row = util::media_format(ext);
  return row && row->probed;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  std::string t = util::trim(s);
  std::uint32_t v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// A broken file can make ffprobe spin; a scan must not hang on it forever.
constexpr std::chrono::seconds kProbeTimeout{120};

}  // namespace

Dimensions probe_dimensions(const std::filesystem::path& path) {
  std::error_code ec;
  // An absolute path never begins with '-', so ffprobe cannot take it for an option.
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || abs.empty() || abs.native().front() != '/') return {};
  platform::ProcessOptions opts;
  opts.stdout_mode = platform::ChildOutput::Capture;
  opts.stderr_mode = platform::ChildOutput::Discard;
  opts.timeout = kProbeTimeout;
  opts.max_capture = 64 * 1024;
  try {
    auto r = platform::run_process({video::ffprobe_path(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height", "-of", "csv=p=0:s=x", abs.native()},
                                   opts);
    if (!r.success()) return {};
    const std::string out = util::trim(util::lossy_utf8(r.stdout_text));
    const auto x = out.find('x');
    if (x == std::string::npos) return {};
    auto w = parse_u32(std::string_view(out).substr(0, x));
    auto h = parse_u32(std::string_view(out).substr(x + 1));
    if (!w || !h) return {};
    return {w, h};
  } catch (...) {
    return {};
  }
}

Dimensions read_dimensions(const std::filesystem::path& path) {
  const std::string ext = imaging::lower_extension(path);
  if (imaging::decodable_extension(ext)) {
    try {
      const auto header = imaging::read_image_header(path);
      // The HEIF decoder already applies the container's rotation; for the
      // others the EXIF orientation says whether the axes are swapped.
      const bool heif = imaging::heif_family_extension(ext);
      const int orientation = heif ? 1 : read_exif_orientation(path);
      if (orientation >= 5 && orientation <= 8) return {header.height, header.width};
      return {header.width, header.height};
    } catch (...) {
    }
  }
  if (probed_extension(ext)) return probe_dimensions(path);
  return {};
}

}  // namespace glimmerdeck::metadata
