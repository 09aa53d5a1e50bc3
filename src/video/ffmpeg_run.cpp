/*
 * Gives the ffmpeg tools their checks, file handling and process start. A caller probes, refuses a
 * bad destination, opens a CheckedInput and a StagedOutput, puts their arg() texts in its list,
 * passes the input's fd() to run_ffmpeg, and commits after success.
 */
#include "video/ffmpeg_run.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "file_safety/destination_guard.h"
#include "file_safety/input_file.h"
#include "util/path_arg.h"
#include "util/text.h"
#include "video/tools.h"

namespace glimmerdeck::video {
namespace fs = std::filesystem;

std::string uuid_hex() {
  std::string u = util::uuid_v4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

fs::path absolute_path(const std::string& p) { return util::absolute_normal(p); }

void require_ffmpeg() {
  if (!probe_ffmpeg()) throw AppError::other("FFmpeg not found in PATH");
}

void refuse_source_as_destination(const std::string& src, const std::string& dst) {
  file_safety::check_destination(dst, file_safety::ProtectedFiles{}, {src});
}

// `file_` is declared before `arg_`, so the descriptor is open when its number is read here;
// swapping the members would break this.
CheckedInput::CheckedInput(const std::string& src, std::string_view what)
    : file_(file_safety::open_input(absolute_path(src), what)), arg_("file:/dev/fd/" + std::to_string(file_.fd())) {}

// The temporary keeps the extension: ffmpeg picks the container from it.

StagedOutput::StagedOutput(const std::string& dst) : final_(absolute_path(dst)) {
  try {
    file_.emplace(final_, file_safety::AtomicFileOptions{.keep_extension = true});
  } catch (const AppError&) {
    // A destination that cannot be written is left to ffmpeg, which fails
    // on it and so gives the command's own failure text.
  }
}

std::string StagedOutput::arg() const {
  // Without a temporary this names a hidden sibling, ".clip.mp4" for "clip.mp4", so ffmpeg is
  // never pointed at the destination itself.
  return ffmpeg_input_arg(file_ ? file_->temp_path() : final_.parent_path() / ("." + final_.filename().string()));
}

bool StagedOutput::written() const {
  if (!file_) return false;
  std::error_code ec;
  const auto size = fs::file_size(file_->temp_path(), ec);
  return !ec && size > 0;
}

void StagedOutput::commit() {
  if (!file_) throw AppError::io(util::path_text(final_) + ": the temporary file could not be created");
  file_->commit();
}

RemoveOnExit::~RemoveOnExit() {
  // The error code keeps remove_all from throwing out of a destructor; a path that was never
  // created is not an error.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::vector<std::string> ffmpeg_argv(std::vector<std::string> rest) {
  // -y is needed because the staged temporary already exists when ffmpeg opens it.
  std::vector<std::string> argv = {ffmpeg_path(), "-y", "-loglevel", "error"};
  argv.insert(argv.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return argv;
}

// A non-zero exit is returned rather than thrown, so callers must test success() before they
// commit.
platform::ProcessResult run_ffmpeg(std::vector<std::string> rest, std::vector<int> inputs) {
  platform::ProcessOptions options;
  options.inherit_fds = std::move(inputs);
  options.stdout_mode = platform::ChildOutput::Discard;
  options.stderr_mode = platform::ChildOutput::ToStderr;
  return platform::run_process(ffmpeg_argv(std::move(rest)), options);
}

}  // namespace glimmerdeck::video
