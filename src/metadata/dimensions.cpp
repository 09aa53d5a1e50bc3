// Pixel dimensions: the image header through the image layer, else ffprobe.
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

#include "file_safety/input_file.h"
#include "imaging/decode.h"
#include "metadata/exif.h"
#include "platform/process.h"
#include "util/json.h"
#include "util/mime.h"
#include "util/text.h"
#include "video/tools.h"

namespace glimmerdeck::metadata {
namespace {

bool probed_extension(std::string_view ext) {
  const util::MediaFormat* row = util::media_format(ext);
  return row && row->probed;
}

std::optional<std::uint32_t> size_member(const Json& stream, const char* key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto v = it->get<std::uint64_t>();
  if (v == 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Whether the stream is shown a quarter turn from how it is stored: the
// display matrix's rotation in the side data, else the older "rotate" tag.
bool quarter_turned(const Json& stream) {
  std::optional<long long> degrees;
  if (auto list = stream.find("side_data_list"); list != stream.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object()) continue;
      if (auto rot = entry.find("rotation"); rot != entry.end() && rot->is_number_integer()) {
        degrees = rot->get<long long>();
        break;
      }
    }
  }
  if (!degrees) {
    if (auto tags = stream.find("tags"); tags != stream.end() && tags->is_object()) {
      if (auto rot = tags->find("rotate"); rot != tags->end() && rot->is_string()) {
        const std::string t = util::trim(rot->get<std::string>());
        long long v = 0;
        auto res = std::from_chars(t.data(), t.data() + t.size(), v);
        if (!t.empty() && res.ec == std::errc() && res.ptr == t.data() + t.size()) degrees = v;
      }
    }
  }
  return degrees && ((*degrees % 180) + 180) % 180 == 90;
}

// A broken file can make ffprobe spin; a scan must not hang on it forever.
constexpr std::chrono::seconds kProbeTimeout{120};

}  // namespace

Dimensions probe_dimensions(const std::filesystem::path& path) {
  try {
    return probe_dimensions(file_safety::open_input(path, "the video"));
  } catch (const AppError&) {
    return {};
  }
}

Dimensions probe_dimensions(const file_safety::InputFile& input) {
  platform::ProcessOptions opts;
  opts.stdout_mode = platform::ChildOutput::Capture;
  opts.stderr_mode = platform::ChildOutput::Discard;
  opts.timeout = kProbeTimeout;
  opts.max_capture = 64 * 1024;
  // ffprobe reads the descriptor it inherits, never the name again.
  opts.inherit_fds = {input.fd()};
  try {
    // JSON rather than a flat list: with rotation side data the flat forms
    // carry extra fields and blank lines, and the turn decides which side is which.
    auto r = platform::run_process({video::ffprobe_path(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height:stream_side_data=rotation:stream_tags=rotate", "-of", "json",
                                    video::ffmpeg_input_arg("/dev/fd/" + std::to_string(input.fd()))},
                                   opts);
    if (!r.success()) return {};
    const auto doc = Json::parse(r.stdout_text, nullptr, false);
    if (!doc.is_object()) return {};
    const auto streams = doc.find("streams");
    if (streams == doc.end() || !streams->is_array() || streams->empty() || !(*streams)[0].is_object()) return {};
    const Json& stream = (*streams)[0];
    auto w = size_member(stream, "width");
    auto h = size_member(stream, "height");
    if (!w || !h) return {};
    if (quarter_turned(stream)) std::swap(w, h);
    return {w, h};
  } catch (...) {
    return {};
  }
}

Dimensions read_dimensions(const std::filesystem::path& path) {
  try {
    return read_dimensions(file_safety::open_input(path, "the file"));
  } catch (const AppError&) {
    return {};
  }
}

Dimensions read_dimensions(const file_safety::InputFile& input) {
  const std::string ext = imaging::lower_extension(input.path());
  if (imaging::decodable_extension(ext)) {
    try {
      const auto header = imaging::read_image_header(input);
      // The HEIF decoder already applies the container's rotation; for the
      // others the EXIF orientation says whether the axes are swapped.
      const bool heif = imaging::heif_family_extension(ext);
      const int orientation = heif ? 1 : read_exif_orientation(input);
      if (orientation >= 5 && orientation <= 8) return {header.height, header.width};
      return {header.width, header.height};
    } catch (...) {
    }
  }
  if (probed_extension(ext)) return probe_dimensions(input);
  return {};
}

}  // namespace glimmerdeck::metadata
