#pragma once
// Animated GIFs from a list of still images (a burst), written with giflib
// and a palette quantiser of our own. No ffmpeg is involved.
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/image.h"
#include "imaging/orientation.h"

namespace glimmerdeck::video {

// Largest side a GIF can hold.
inline constexpr std::uint32_t kMaxGifSide = 65535;

// One frame's colour table and its pixels as indices. `transparent` is the
// index of fully transparent pixels, or -1 when the frame has none.
struct IndexedFrame {
  std::vector<std::uint8_t> palette;  // RGB triples, at most 256 entries
  std::vector<std::uint8_t> indices;  // width × height
  int transparent = -1;
};

// Up to 256 colours for an RGBA image: exact when it holds at most that many
// distinct colours (alpha 0 counting as one), otherwise a weighted median cut
// with every pixel mapped to its nearest entry.
IndexedFrame quantize_rgba(const imaging::Image& rgba);

// The frame delay in hundredths of a second: floor(floor(1000 / fps) / 10).
std::uint16_t gif_delay_centiseconds(std::uint32_t fps);

// Decodes every image (format from its extension), turns it by
// `upright_of` (empty: as decoded), fits it into a
// max_dim × max_dim square (enlarging small ones), letterboxes a frame of
// another shape than the first inside the first's size on black, and writes an endlessly
// looping GIF to `dst` through a temporary name, only once every frame is
// ready. Throws AppError Invalid "No frames provided" for an empty list and
// for fps 0 (before any file is read) or a destination that is one of the
// sources; Image when a file cannot be decoded; Other when a frame side would
// exceed 65535 (checked before scaling) or encoding fails; Io when the
// destination cannot be written.
void burst_to_gif(const std::vector<std::string>& photo_paths, const std::string& dst, std::uint32_t fps,
                  std::uint32_t max_dim, const imaging::UprightOf& upright_of = {});

}  // namespace glimmerdeck::video
