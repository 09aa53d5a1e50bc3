#pragma once
// The video tools: one video file in, one new file out, through the external
// ffmpeg. The source is never written: a destination naming the source is
// refused, and ffmpeg writes a temporary file beside the destination that is
// renamed into place only when it succeeded, so a failed run leaves an
// existing destination as it was.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::video {

struct TrimOptions {
  std::string src;
  std::string dst;
  double start_s = 0;
  double end_s = 0;
  bool mute = false;
};

struct SpeedOptions {
  std::string src;
  std::string dst;
  double factor = 1;
  bool keep_audio = false;
};

// Fixed-point text with `decimals` digits, rounded, whatever the locale.
std::string fixed_decimals(double value, int decimals);
// The atempo chain for a (clamped) speed factor: every step within 0.5…2.
std::string tempo_chain(double factor);
// A path escaped as an option value and then as part of a filter description.
std::string escape_filter_path(std::string_view path);

// Each throws AppError Other "FFmpeg not found in PATH" when ffmpeg does not
// run, Invalid when the destination is the source, Io when ffmpeg cannot be
// started, and Other with the tool's own message when ffmpeg fails.
void extract_video_frame(const std::string& src, double time_s, const std::string& dst);
void video_trim(const TrimOptions& opts);
void video_speed(const SpeedOptions& opts);
void video_stabilize(const std::string& src, const std::string& dst);

// Live photos: the motion clip as a GIF (palette pass, then the GIF), looped
// `count` times by stream copy, re-encoded, played forward then backward, or
// one frame as a still.
void live_photo_export_gif(const std::string& motion, const std::string& dst, std::uint32_t fps, std::uint32_t max_dim);
void live_photo_loop(const std::string& motion, const std::string& dst, std::uint32_t count);
void live_photo_export_video(const std::string& motion, const std::string& dst);
void live_photo_bounce(const std::string& motion, const std::string& dst);
void live_photo_export_still(const std::string& motion, double time_s, const std::string& dst);

// "fps={},scale='min({}\,iw)':-1:flags=lanczos"
std::string gif_picture_filter(std::uint32_t fps, std::uint32_t max_dim);
// count − 1, never below 0 and never above what ffmpeg reads as an int.
std::string loop_repeat_text(std::uint32_t count);

// The argument lists after the common start, with `in` and `out` standing
// for the input and output arguments (exposed for tests).
std::vector<std::string> trim_args(const TrimOptions& opts, const std::string& in, const std::string& out);
std::vector<std::string> speed_args(const SpeedOptions& opts, const std::string& in, const std::string& out);

}  // namespace glimmerdeck::video
