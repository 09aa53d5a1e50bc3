#include "video/reel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/error.h"
#include "file_safety/input_file.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/orientation.h"
#include "imaging/triangle.h"
#include "file_safety/atomic_file.h"
#include "util/numeric.h"
#include "util/parallel.h"
#include "util/text.h"
#include "video/ffmpeg_run.h"
#include "video/tools.h"

namespace glimmerdeck::video {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNoFfmpeg =
    "FFmpeg not found in PATH. Install from https://ffmpeg.org/download.html and ensure it is on the system path.";

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string frame_name(std::size_t i) { return fmt::format("frame_{:04}.jpg", i); }

// A photo that cannot be read fails as one that cannot be decoded; a refused
// one (the library database, not a regular file) keeps its own words.
file_safety::InputFile open_photo(const fs::path& path) {
  try {
    return file_safety::open_input(path, "the photo");
  } catch (const file_safety::InputOpenError& e) {
    throw AppError::image(e.text());
  }
}

}  // namespace

ReelTheme reel_theme(std::string_view theme) {
  if (theme == "rhythm") return {1.5, 0.4};
  if (theme == "action") return {1.2, 0.3};
  return {3.0, 0.8};
}

FrameSize reel_frame_size(std::optional<std::uint32_t> max_dim) {
  const std::uint32_t w = max_dim.value_or(kReelDefaultWidth);
  if (w < kReelMinWidth || w > kReelMaxWidth) throw AppError::invalid("max_dim must be between 16 and 7680");
  const std::uint32_t h = 9 * w / 16;
  return {w & ~1u, h & ~1u};
}

std::string shortest_decimal(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

// Rows of the fitted photo onto the frame at (x0, y0); RGBA over opaque black
// is the colour scaled by its alpha.
void place_rows(imaging::Image& frame, std::uint32_t x0, std::uint32_t y0, const std::uint8_t* rows, std::uint32_t count,
                std::size_t stride, std::uint32_t width, std::uint8_t channels) {
  for (std::uint32_t r = 0; r < count; ++r) {
    const std::uint8_t* s = rows + r * stride;
    std::uint8_t* d = frame.row(y0 + r) + static_cast<std::size_t>(x0) * 3;
    if (channels == 3) {
      std::copy(s, s + static_cast<std::size_t>(width) * 3, d);
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x, s += channels, d += 3) {
      if (channels == 4) {
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * s[3] + 127) / 255);
      } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
    }
  }
}

}  // namespace

imaging::Image reel_frame(const file_safety::InputFile& photo, FrameSize size, const imaging::Upright& turn) {
  const fs::path& path = photo.path();
  const std::uint32_t w = size.width, h = size.height;
  std::uint32_t tw = 0, th = 0, x0 = 0, y0 = 0;
  // The fit is of the picture as shown (iw × ih after the turn).
  auto fit = [&](std::uint32_t iw, std::uint32_t ih) {
    const double scale = std::min(static_cast<double>(w) / iw, static_cast<double>(h) / ih);
    tw = std::clamp<std::uint32_t>(util::saturate_cast<std::uint32_t>(std::round(iw * scale)), 1, w);
    th = std::clamp<std::uint32_t>(util::saturate_cast<std::uint32_t>(std::round(ih * scale)), 1, h);
    x0 = (w - tw) / 2;
    y0 = (h - th) / 2;
  };
  const bool swap = imaging::upright_swaps_axes(turn);
  const bool turned = imaging::upright_moves_pixels(turn);
  // Fits the decoded (unturned) sides; the pre-turn size the resize aims at.
  auto fit_decoded = [&](std::uint32_t iw, std::uint32_t ih) {
    if (swap) {
      fit(ih, iw);
      return std::pair{th, tw};
    }
    fit(iw, ih);
    return std::pair{tw, th};
  };
  imaging::Image frame;
  frame.width = w;
  frame.height = h;
  frame.channels = 3;
  frame.pixels.assign(static_cast<std::size_t>(w) * h * 3, 0);
  try {
    // The header gives the fitted size, so the photo streams in reduced on
    // load to a scale that still covers it, straight into the resize and
    // from there into the frame: the decoded photo is never held whole. A
    // turned photo is resized first and its small copy turned, as the
    // thumbnailer does.
    const auto header = imaging::read_image_header(photo);
    auto [pw, ph] = fit_decoded(header.width, header.height);
    std::optional<imaging::TriangleResizer> resizer;
    imaging::Image whole;  // a turned photo already at its fitted size
    std::uint8_t channels = 3;
    std::uint32_t placed = 0;
    imaging::decode_rows_at_least(
        photo, pw, ph, true,
        [&](std::uint32_t iw, std::uint32_t ih, std::uint8_t c) {
          // A decoder that turns the picture itself (HEIF) swaps the sides.
          if ((iw > ih) != (header.width > header.height)) std::tie(pw, ph) = fit_decoded(iw, ih);
          channels = c;
          placed = 0;
          resizer.reset();
          whole = {};
          if (iw != pw || ih != ph) {
            resizer.emplace(iw, ih, c, pw, ph);
          } else if (turned) {
            whole.width = iw;
            whole.height = ih;
            whole.channels = c;
            whole.pixels.resize(whole.stride() * ih);
          }
        },
        [&](const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
          if (resizer) {
            resizer->push_rows(rows, count, stride);
            return;
          }
          count = std::min(count, ph - placed);
          if (turned) {
            for (std::uint32_t r = 0; r < count; ++r)
              std::copy(rows + r * stride, rows + r * stride + whole.stride(), whole.row(placed + r));
          } else {
            place_rows(frame, x0, y0 + placed, rows, count, stride, tw, channels);
          }
          placed += count;
        });
    if (turned) {
      const imaging::Image img = imaging::apply_upright(resizer ? resizer->finish() : std::move(whole), turn);
      place_rows(frame, x0, y0, img.pixels.data(), img.height, img.stride(), img.width, img.channels);
    } else if (resizer && channels == 3) {
      resizer->finish_into(frame.row(y0) + static_cast<std::size_t>(x0) * 3, frame.stride());
    } else if (resizer) {
      const imaging::Image img = resizer->finish();
      place_rows(frame, x0, y0, img.pixels.data(), img.height, img.stride(), img.width, img.channels);
    }
  } catch (const AppError&) {
    // Whole, so that a photo the streaming path refuses is still read if it
    // can be, and otherwise the decoder's own failure is the one reported.
    imaging::Image img = imaging::apply_upright(imaging::decode_open_file(path, photo.fd()), turn);
    fit(img.width, img.height);
    if (tw != img.width || th != img.height) img = imaging::resize_triangle(img, tw, th);
    std::fill(frame.pixels.begin(), frame.pixels.end(), std::uint8_t{0});
    place_rows(frame, x0, y0, img.pixels.data(), img.height, img.stride(), img.width, img.channels);
  }
  return frame;
}

imaging::Image reel_frame(const fs::path& photo, FrameSize size, const imaging::Upright& turn) {
  return reel_frame(open_photo(photo), size, turn);
}

std::string concat_playlist(const std::vector<fs::path>& frames, double seconds) {
  auto quoted = [](const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return "file '" + out + "'\n";
  };
  std::string text;
  for (const auto& f : frames) text += quoted(f) + "duration " + shortest_decimal(seconds) + "\n";
  if (!frames.empty()) text += quoted(frames.back());
  return text;
}

std::vector<std::string> reel_args(const std::string& playlist_arg, const std::optional<std::string>& music_arg,
                                   double fade_in, const std::string& output_arg) {
  std::vector<std::string> a = {"-f", "concat", "-safe", "0", "-i", playlist_arg};
  if (music_arg) a.insert(a.end(), {"-i", *music_arg, "-shortest"});
  a.insert(a.end(), {"-vf", "fps=30,format=yuv420p,fade=t=in:st=0:d=" + shortest_decimal(fade_in), "-c:v", "libx264",
                     "-pix_fmt", "yuv420p", "-preset", "medium", "-crf", "23", "-movflags", "+faststart"});
  if (music_arg) {
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "160k"});
  } else {
    a.push_back("-an");
  }
  a.push_back(output_arg);
  return a;
}

void render_memory_reel(ReelOptions opts) {
  if (!probe_ffmpeg()) throw AppError::other(kNoFfmpeg);
  if (opts.photo_paths.empty()) throw AppError::invalid("No photos selected");
  const FrameSize size = reel_frame_size(opts.max_dim);
  for (const auto& p : opts.photo_paths) refuse_source_as_destination(p, opts.output_path);
  if (opts.music_path) refuse_source_as_destination(*opts.music_path, opts.output_path);
  // The music is opened here, once, and ffmpeg reads that descriptor.
  std::optional<CheckedInput> music;
  if (opts.music_path) music.emplace(*opts.music_path, "the music");
  const fs::path output = absolute_path(opts.output_path);
  const fs::path parent = output.has_parent_path() ? output.parent_path() : fs::path(".");
  if (has_line_break(parent.string()))
    throw AppError::invalid("the reel's folder must not contain a line break: " + util::path_text(parent));
  const ReelTheme theme = reel_theme(opts.theme);

  const fs::path work = parent / (".reel_tmp_" + uuid_hex());
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) throw AppError::io(fmt::format("{}: {}", util::path_text(work), ec.message()));
  const RemoveOnExit cleanup{work};

  // Frames are prepared in parallel; the first failure in list order is the
  // one reported, as if they had been made one after the other.
  const std::size_t n = opts.photo_paths.size();
  std::vector<fs::path> frames(n);
  std::vector<std::optional<AppError>> failures(n);
  util::parallel_each(n, [&](std::size_t i) {
    frames[i] = work / frame_name(i);
    // Each photo is opened once; its turn, header and pixels all come from
    // that descriptor. A refusal (the library database, a FIFO or a device)
    // keeps its own words.
    std::optional<file_safety::InputFile> photo;
    try {
      photo.emplace(open_photo(opts.photo_paths[i]));
    } catch (const AppError& e) {
      failures[i] = e;
      return;
    }
    try {
      const imaging::Upright turn = opts.upright_of ? opts.upright_of(*photo) : imaging::Upright{};
      imaging::write_jpeg_file(frames[i], reel_frame(*photo, size, turn), 75, file_safety::Durability::Cache);
    } catch (const AppError& e) {
      failures[i] = e.kind() == AppError::Kind::Image ? e : AppError::image(e.text());
    } catch (const std::exception& e) {
      failures[i] = AppError::image(e.what());
    }
  });
  for (const auto& f : failures) {
    if (f) throw *f;
  }

  const fs::path playlist = work / "concat.txt";
  {
    std::ofstream out(playlist, std::ios::binary | std::ios::trunc);
    const std::string text = concat_playlist(frames, theme.seconds_per_photo);
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || !out.flush())
      throw AppError::io(fmt::format("{}: write failed", util::path_text(playlist)));
  }

  StagedOutput staged(opts.output_path);
  std::optional<std::string> music_arg;
  std::vector<int> inputs;
  if (music) {
    music_arg = music->arg();
    inputs.push_back(music->fd());
  }
  platform::ProcessResult result;
  try {
    result = run_ffmpeg(reel_args(ffmpeg_input_arg(playlist), music_arg, theme.fade_in_seconds, staged.arg()),
                        std::move(inputs));
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("FFmpeg spawn failed: {}", e.text()));
  }
  if (!result.success()) {
    throw AppError::other(result.exit_code >= 0
                              ? fmt::format("FFmpeg exited with status exit code: {}", result.exit_code)
                              : fmt::format("FFmpeg exited with status signal: {}", result.term_signal));
  }
  staged.commit();
}

}  // namespace glimmerdeck::video
