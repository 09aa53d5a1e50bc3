/*
 * Finds the external ffmpeg and ffprobe programs and prepares paths for their command lines. An
 * environment variable is taken as it stands; without one, the folders around the running
 * executable are searched, and the bare program name is the last resort.
 */
#include "video/tools.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "util/text.h"

namespace glimmerdeck::video {
namespace {

namespace fs = std::filesystem;

std::string locate_from_env_or_search(const char* env_name, const std::vector<std::string>& names,
                                      std::string_view fallback) {
  if (const char* v = std::getenv(env_name); v && *v) return v;
  return locate_tool(names, fallback);
}

}  // namespace

std::string locate_tool(const std::vector<std::string>& names, std::string_view fallback) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::string(fallback);
  const fs::path dir = exe.parent_path();
  // The folder is the outer loop, so any name beside the executable wins over the same names in
  // "binaries".
  for (const fs::path& folder : {dir, dir / "binaries"}) {
    for (const auto& name : names) {
      const fs::path candidate = folder / name;
      std::error_code sec;
      if (fs::is_regular_file(candidate, sec)) return util::path_text(candidate);
    }
  }
  return std::string(fallback);
}

const std::string& ffmpeg_path() {
  // A function-local static: the first caller computes it, concurrent callers wait.
  static const std::string path = locate_from_env_or_search("GLIMMERDECK_FFMPEG", {"ffmpeg.exe", "ffmpeg"}, "ffmpeg");
  return path;
}

const std::string& ffprobe_path() {
  static const std::string path =
      locate_from_env_or_search("GLIMMERDECK_FFPROBE", {"ffprobe.exe", "ffprobe"}, "ffprobe");
  return path;
}

bool probe_ffmpeg() { return platform::run_quietly_ok({ffmpeg_path(), "-version"}); }

std::string ffmpeg_input_arg(const std::filesystem::path& path) {
  // "clip.mp4" in /home/me becomes "file:/home/me/clip.mp4". If the absolute path cannot be
  // formed, the path goes behind the prefix as given.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  return "file:" + abs.string();
}

}  // namespace glimmerdeck::video
