#pragma once
// The memory reel: photos become still frames of one size, shown for a time
// set by a theme, fading in from black at the start, with an optional sound
// track, encoded to H.264 by the external ffmpeg.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_safety/input_file.h"
#include "imaging/image.h"
#include "imaging/orientation.h"

namespace glimmerdeck::video {

struct ReelOptions {
  std::vector<std::string> photo_paths;
  std::string output_path;
  std::string theme;  // "rhythm", "action"; anything else is the gentle default
  std::optional<std::string> music_path;
  std::optional<std::string> title;     // accepted, not used
  std::optional<std::string> subtitle;  // accepted, not used
  std::optional<std::uint32_t> max_dim;
  // How each photo is turned to be shown (the command gives the library's
  // view); empty leaves the pixels as decoded.
  imaging::UprightOf upright_of;
};

inline constexpr std::uint32_t kReelDefaultWidth = 1920;
inline constexpr std::uint32_t kReelMinWidth = 16;
inline constexpr std::uint32_t kReelMaxWidth = 7680;

struct ReelTheme {
  double seconds_per_photo;
  double fade_in_seconds;
};
ReelTheme reel_theme(std::string_view theme);

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// w = max_dim (1920 when absent), h = floor(9w / 16), each rounded down to
// even (the encoder needs it). Throws AppError Invalid "max_dim must be
// between 16 and 7680" outside that range.
FrameSize reel_frame_size(std::optional<std::uint32_t> max_dim);

// The shortest decimal text of a double ("3", "1.5").
std::string shortest_decimal(double v);

// A photo turned by `turn`, fitted inside the frame (its aspect ratio kept,
// small ones enlarged) and centred on opaque black; RGB. Every byte comes
// from the opened `photo`. Throws AppError Image.
imaging::Image reel_frame(const file_safety::InputFile& photo, FrameSize size, const imaging::Upright& turn = {});
// The same for a file opened here through the input opener (a refusal
// throws its AppError Invalid).
imaging::Image reel_frame(const std::filesystem::path& photo, FrameSize size, const imaging::Upright& turn = {});

// The concat playlist: "file '<path>'" and "duration <d>" per frame, then the
// last frame once more. A single quote in a path is written as '\''.
std::string concat_playlist(const std::vector<std::filesystem::path>& frames, double seconds);

// ffmpeg's arguments after the common start, inputs and output already in
// their command-line form.
std::vector<std::string> reel_args(const std::string& playlist_arg, const std::optional<std::string>& music_arg,
                                   double fade_in, const std::string& output_arg);

// Renders the reel to `output_path` (through a temporary name beside it).
// Throws AppError Other (ffmpeg missing, cannot start, or failed), Invalid
// (no photos, max_dim out of range, an output naming a photo or the music, a
// line break in a playlist path), Io, Image. The work folder ".reel_tmp_*"
// beside the output is removed on every path.
void render_memory_reel(ReelOptions opts);

}  // namespace glimmerdeck::video
