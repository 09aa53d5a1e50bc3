#pragma once
// What every ffmpeg-driven tool shares: the probe, the destination checks and
// the staged output. ffmpeg writes a temporary name beside the destination
// (keeping its extension, so the container stays the same) that is renamed
// into place only when the run succeeded.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/atomic_file.h"

namespace glimmerdeck::video {

// A random version-4 UUID as 32 lower-case hex digits.
std::string uuid_hex();
// Absolute and lexically normal (the path as given when that fails).
std::filesystem::path absolute_path(const std::string& p);
// Throws AppError Other "FFmpeg not found in PATH" when ffmpeg does not run.
void require_ffmpeg();
// Throws AppError Invalid when `dst` names `src` (the destination guard's
// input rule): ffmpeg would truncate the source before reading it. The
// commands also run the whole guard on entry.
void refuse_source_as_destination(const std::string& src, const std::string& dst);

// ffmpeg's argument for a caller-chosen input, checked by the input opener
// just before ffmpeg opens it by name: the library database, a FIFO or a
// device is refused (AppError Invalid) and never reaches ffmpeg.
std::string checked_input_arg(const std::string& src, std::string_view what = "the video");

class StagedOutput {
 public:
  // Creates the temporary beside `dst` (ffmpeg writes it by name).
  explicit StagedOutput(const std::string& dst);
  // The temporary's ffmpeg argument.
  std::string arg() const;
  // Whether ffmpeg left a non-empty file under the temporary name (it ends
  // successfully without one when asked for a frame past the end).
  bool written() const;
  // Flushes the file ffmpeg wrote and renames it into place. Throws AppError Io.
  void commit();

 private:
  std::filesystem::path final_;
  std::optional<util::AtomicFile> file_;
};

// Removes a file or a whole folder when it goes out of scope.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit();
};

// ffmpeg_path() followed by "-y", "-loglevel", "error" and `rest`.
std::vector<std::string> ffmpeg_argv(std::vector<std::string> rest);
// Runs that argument list, ffmpeg's messages going to our standard error.
// Throws AppError Io when ffmpeg cannot be started.
platform::ProcessResult run_ffmpeg(std::vector<std::string> rest);

}  // namespace glimmerdeck::video
