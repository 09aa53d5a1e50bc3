#include "video/ffmpeg_run.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "state/destination_guard.h"
#include "util/text.h"
#include "video/tools.h"

namespace glimmerdeck::video {
namespace fs = std::filesystem;

std::string uuid_hex() {
  std::string u = util::uuid_v4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

fs::path absolute_path(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  return (ec ? fs::path(p) : abs).lexically_normal();
}

void require_ffmpeg() {
  if (!probe_ffmpeg()) throw AppError::other("FFmpeg not found in PATH");
}

void refuse_source_as_destination(const std::string& src, const std::string& dst) {
  state::check_destination(dst, state::ProtectedFiles{}, {src});
}

StagedOutput::StagedOutput(const std::string& dst) : final_(absolute_path(dst)) {
  temp_ = final_.parent_path() / ("." + final_.stem().string() + ".gd-" + uuid_hex() + final_.extension().string());
}

StagedOutput::~StagedOutput() {
  std::error_code ec;
  if (!committed_) fs::remove(temp_, ec);
}

std::string StagedOutput::arg() const { return ffmpeg_input_arg(temp_); }

bool StagedOutput::written() const {
  std::error_code ec;
  const auto size = fs::file_size(temp_, ec);
  return !ec && size > 0;
}

void StagedOutput::commit() {
  std::error_code ec;
  fs::rename(temp_, final_, ec);
  if (ec) throw AppError::io(fmt::format("{}: {}", util::path_text(final_), ec.message()));
  committed_ = true;
}

RemoveOnExit::~RemoveOnExit() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::vector<std::string> ffmpeg_argv(std::vector<std::string> rest) {
  std::vector<std::string> argv = {ffmpeg_path(), "-y", "-loglevel", "error"};
  argv.insert(argv.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return argv;
}

platform::ProcessResult run_ffmpeg(std::vector<std::string> rest) {
  platform::ProcessOptions options;
  options.stdout_mode = platform::ChildOutput::Discard;
  options.stderr_mode = platform::ChildOutput::ToStderr;
  return platform::run_process(ffmpeg_argv(std::move(rest)), options);
}

}  // namespace glimmerdeck::video
