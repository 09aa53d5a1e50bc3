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

#include "file_safety/input_file.h"
#include "platform/process.h"
#include "file_safety/atomic_file.h"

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

// A caller-chosen input, opened once by the input opener (the library
// database, a FIFO or a device is refused with AppError Invalid; a file that
// cannot be opened throws AppError Io) and handed to ffmpeg as that open
// descriptor, which the child inherits: ffmpeg never opens the name, so a
// name swapped after the check reaches nothing.
class CheckedInput {
 public:
  explicit CheckedInput(const std::string& src, std::string_view what = "the video");
  // ffmpeg's argument: the inherited descriptor as "file:/dev/fd/N".
  const std::string& arg() const { return arg_; }
  int fd() const { return file_.fd(); }

 private:
  file_safety::InputFile file_;
  std::string arg_;
};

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
  std::optional<file_safety::AtomicFile> file_;
};

// Removes a file or a whole folder when it goes out of scope.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit();
};

// ffmpeg_path() followed by "-y", "-loglevel", "error" and `rest`.
std::vector<std::string> ffmpeg_argv(std::vector<std::string> rest);
// Runs that argument list, ffmpeg's messages going to our standard error;
// the child keeps `inputs` open (CheckedInput descriptors). Throws AppError
// Io when ffmpeg cannot be started.
platform::ProcessResult run_ffmpeg(std::vector<std::string> rest, std::vector<int> inputs = {});

}  // namespace glimmerdeck::video
