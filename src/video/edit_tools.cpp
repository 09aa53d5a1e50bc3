/*
 * Builds ffmpeg argument lists for the edits and runs them on a source opened beforehand.
 * Single-pass edits give run_to a function that makes their list from the input and output
 * arguments. Frame extraction, which checks its result before the commit, and the two-pass
 * stabiliser and GIF export go through the same steps on their own: probe, destination check, open
 * the source, stage the output, run, commit. Two-pass edits hand data from one run to the next in
 * a uniquely named file in the temp folder.
 */
#include "video/edit_tools.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/known_folders.h"
#include "platform/process.h"
#include "util/text.h"
#include "video/ffmpeg_run.h"
#include "video/tools.h"

namespace glimmerdeck::video {

namespace fs = std::filesystem;

namespace {

// False when ffmpeg ends with a non-zero status. Throws Io when it cannot start.
bool ffmpeg_ok(std::vector<std::string> rest, const CheckedInput& input) {
  // The descriptor must be in the inherited list because the argument taken from `input` refers to
  // it by number.
  return run_ffmpeg(std::move(rest), {input.fd()}).success();
}

// `args` is called only once both files are set up, since the descriptor number and the
// temporary's name are not known earlier. `failure` becomes the text of the error thrown.
void run_to(const std::string& src, const std::string& dst, const char* failure,
            const std::function<std::vector<std::string>(const std::string&, const std::string&)>& args) {
  require_ffmpeg();
  refuse_source_as_destination(src, dst);
  const CheckedInput in(src);
  StagedOutput out(dst);
  if (!ffmpeg_ok(args(in.arg(), out.arg()), in)) throw AppError::other(failure);
  out.commit();
}

}  // namespace

std::string fixed_decimals(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

// Factor 8 gives two steps of 2.0 and a last one of 2.0000; factor 0.1 gives three of 0.5 and then
// 0.8000. The factor must be finite and above zero, as 0 would never leave the second loop;
// speed_args clamps it first.
std::string tempo_chain(double factor) {
  std::string chain;
  double t = factor;
  while (t > 2) {
    chain += "atempo=2.0,";
    t /= 2;
  }
  while (t < 0.5) {
    chain += "atempo=0.5,";
    t *= 2;
  }
  return chain + "atempo=" + fixed_decimals(t, 4);
}

// The second pass also escapes the backslashes added by the first, so each parsing level removes
// its own layer: "a:b" becomes "a\:b" and then "a\\:b". A comma needs only the second pass and
// ends as "\,".
std::string escape_filter_path(std::string_view path) {
  std::string value;
  for (char c : path) {
    if (c == ':' || c == '\\' || c == '\'') value += '\\';
    value += c;
  }
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> trim_args(const TrimOptions& o, const std::string& in, const std::string& out) {
  // ffmpeg gets a length, not an end position: 2 to 5 s becomes "-t 3.000". An end at or before
  // the start still asks for 0.05 s.
  const double duration = std::max(o.end_s - o.start_s, 0.05);
  std::vector<std::string> a = {"-ss", fixed_decimals(o.start_s, 3), "-i", in, "-t", fixed_decimals(duration, 3),
                                "-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p"};
  if (o.mute) {
    a.push_back("-an");
  } else {
    a.insert(a.end(), {"-c:a", "aac"});
  }
  a.push_back(out);
  return a;
}

std::vector<std::string> speed_args(const SpeedOptions& o, const std::string& in, const std::string& out) {
  // NaN clamps to the slowest speed like any factor below the range.
  const double factor = !(o.factor >= 0.1) ? 0.1 : std::min(o.factor, 8.0);
  // Timestamps shrink as speed grows: factor 2 gives "setpts=0.5000*PTS", so each frame is shown
  // at half its old time.
  const std::string picture = "setpts=" + fixed_decimals(1.0 / factor, 4) + "*PTS";
  std::vector<std::string> a = {"-i", in};
  if (o.keep_audio) {
    // The graph names [0:a], so ffmpeg fails on a source without an audio stream when keep_audio
    // is set.
    a.insert(a.end(), {"-filter_complex", "[0:v]" + picture + "[v];[0:a]" + tempo_chain(factor) + "[a]", "-map", "[v]",
                       "-map", "[a]"});
  } else {
    a.insert(a.end(), {"-vf", picture, "-an"});
  }
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p", out});
  return a;
}

void extract_video_frame(const std::string& src, double time_s, const std::string& dst) {
  require_ffmpeg();
  refuse_source_as_destination(src, dst);
  const CheckedInput in(src);
  StagedOutput out(dst);
  const std::string at = fixed_decimals(time_s, 3);
  if (!ffmpeg_ok({"-ss", at, "-i", in.arg(), "-frames:v", "1", out.arg()}, in))
    throw AppError::other("ffmpeg frame extract failed");
  // Past the end ffmpeg succeeds without writing anything.
  if (!out.written())
    throw AppError::other(fmt::format("ffmpeg frame extract failed: no frame was produced at {} s", at));
  // The written() check has to come before this, or an empty temporary would replace the
  // destination.
  out.commit();
}

void video_trim(const TrimOptions& opts) {
  run_to(opts.src, opts.dst, "ffmpeg trim failed",
         [&](const std::string& in, const std::string& out) { return trim_args(opts, in, out); });
}

void video_speed(const SpeedOptions& opts) {
  run_to(opts.src, opts.dst, "ffmpeg speed failed",
         [&](const std::string& in, const std::string& out) { return speed_args(opts, in, out); });
}

void video_stabilize(const std::string& src, const std::string& dst) {
  require_ffmpeg();
  refuse_source_as_destination(src, dst);
  // The transform file never outlives the command, whichever pass fails.
  const RemoveOnExit cleanup{absolute_path((core::temp_dir() / ("glimmerdeck_stab_" + uuid_hex() + ".trf")).string())};
  const fs::path& transforms = cleanup.path;
  // The path sits inside a filter description, where a bare colon would end the option's value.
  const std::string escaped = escape_filter_path(transforms.string());
  const CheckedInput in(src);
  // Pass 1 only measures motion into the transform file; the null muxer discards the picture. The
  // output is staged after it, so a failure here creates no temporary.
  if (!ffmpeg_ok({"-i", in.arg(), "-vf", "vidstabdetect=result=" + escaped, "-f", "null", "-"}, in))
    throw AppError::other("Stabilization pass 1 failed (your FFmpeg may lack libvidstab)");
  StagedOutput out(dst);
  if (!ffmpeg_ok({"-i", in.arg(), "-vf", "vidstabtransform=input=" + escaped + ":zoom=1:smoothing=15", "-c:v",
                  "libx264", "-preset", "medium", "-crf", "20", "-c:a", "copy", out.arg()},
                 in))
    throw AppError::other("Stabilization pass 2 failed");
  out.commit();
}

// Only the width is limited, and -1 derives the height from it: with max_dim 480, a 1080×1920 clip
// becomes 480 wide and about 853 high. Narrower clips keep their width. The comma inside min() is
// escaped because a bare one would separate filters.
std::string gif_picture_filter(std::uint32_t fps, std::uint32_t max_dim) {
  return fmt::format("fps={},scale='min({}\\,iw)':-1:flags=lanczos", fps, max_dim);
}

std::string loop_repeat_text(std::uint32_t count) {
  // ffmpeg counts the repeats after the first play, so 3 becomes "2". Zero is handled apart
  // because 0 − 1 would wrap to a huge unsigned number.
  const std::uint32_t repeat = count == 0 ? 0 : std::min<std::uint32_t>(count - 1, 2147483647u);
  return std::to_string(repeat);
}

void live_photo_export_gif(const std::string& motion, const std::string& dst, std::uint32_t fps,
                           std::uint32_t max_dim) {
  require_ffmpeg();
  refuse_source_as_destination(motion, dst);
  // The palette is removed on every path, a failed first pass included.
  const RemoveOnExit palette{absolute_path((core::temp_dir() / ("gd_palette_" + uuid_hex() + ".png")).string())};
  // Both passes use this same filter, so the palette is computed from the very frames that are
  // rendered.
  const std::string filter = gif_picture_filter(fps, max_dim);
  const CheckedInput in(motion);
  if (!ffmpeg_ok({"-i", in.arg(), "-vf", filter + ",palettegen", ffmpeg_input_arg(palette.path)}, in))
    throw AppError::other("Palette gen failed");
  StagedOutput out(dst);
  if (!ffmpeg_ok({"-i", in.arg(), "-i", ffmpeg_input_arg(palette.path), "-filter_complex",
                  filter + "[x];[x][1:v]paletteuse", out.arg()},
                 in))
    throw AppError::other("GIF render failed");
  out.commit();
}

void live_photo_loop(const std::string& motion, const std::string& dst, std::uint32_t count) {
  run_to(motion, dst, "Loop render failed", [&](const std::string& in, const std::string& out) {
    // -stream_loop is an input option and must stand before the -i it applies to.
    return std::vector<std::string>{"-stream_loop", loop_repeat_text(count), "-i", in, "-c", "copy", out};
  });
}

void live_photo_export_video(const std::string& motion, const std::string& dst) {
  run_to(motion, dst, "Live photo export failed", [&](const std::string& in, const std::string& out) {
    return std::vector<std::string>{"-i", in, "-c:v", "libx264", "-preset", "medium", "-crf", "23", out};
  });
}

void live_photo_bounce(const std::string& motion, const std::string& dst) {
  run_to(motion, dst, "Bounce render failed", [&](const std::string& in, const std::string& out) {
    // The turning frame shows twice: frames 1 2 3 play as 1 2 3 3 2 1. The reverse filter buffers
    // the whole clip in memory, and a=0 leaves the result silent.
    return std::vector<std::string>{"-i",      in,       "-filter_complex", "[0:v]reverse[r];[0:v][r]concat=n=2:v=1:a=0",
                                    "-c:v",    "libx264", "-preset",        "medium",
                                    "-crf",    "23",      out};
  });
}

void live_photo_export_still(const std::string& motion, double time_s, const std::string& dst) {
  extract_video_frame(motion, time_s, dst);
}

}  // namespace glimmerdeck::video
