/*
 * Turns and mirrors images by building a new picture and filling each destination pixel from the
 * source pixel it came from. The quarter turns and the left-right mirror share one
 * coordinate-mapping loop, while the top-bottom mirror copies whole rows. The EXIF codes are
 * composed from these turns, and an upright turn applies the EXIF code before the user's rotation.
 * The box mapping and the yes-or-no queries repeat the same case analysis without touching pixels,
 * so a change to a code's meaning has to be made in them too.
 */
#include "imaging/orientation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "imaging/buffer.h"

namespace glimmerdeck::imaging {

namespace {

Image blank_like(const Image& src, std::uint32_t w, std::uint32_t h) {
  Image out;
  out.width = w;
  out.height = h;
  out.channels = src.channels;
  // Widening to size_t before the first multiplication keeps a large product from wrapping in 32
  // bits.
  out.pixels = zeroed_buffer<std::uint8_t>(static_cast<std::size_t>(w) * h * src.channels);
  return out;
}

// fn(y) for every destination row, rows spread over the pool (each row is
// written from the source alone).
template <class Fn>
void for_each_row(std::uint32_t h, Fn&& fn) {
  // Isolation keeps this thread, while it waits for its rows, from picking up unrelated outer
  // tasks. Rows run concurrently in no fixed order, so fn(y) may write row y alone.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, h, 16), [&](const tbb::blocked_range<std::uint32_t>& r) {
      for (std::uint32_t y = r.begin(); y != r.end(); ++y) fn(y);
    });
  });
}

// Maps each destination pixel from its source pixel; `map` gives the source
// coordinates of destination (x, y).
template <class Map>
Image remap(const Image& src, std::uint32_t w, std::uint32_t h, Map map) {
  Image out = blank_like(src, w, h);
  const std::size_t ch = src.channels;
  for_each_row(h, [&](std::uint32_t y) {
    std::uint8_t* d = out.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      // The copy relies on map giving sx < src.width and sy < src.height for every destination
      // pixel.
      auto [sx, sy] = map(x, y);
      std::memcpy(d + x * ch, src.row(sy) + sx * ch, ch);
    }
  });
  return out;
}

}  // namespace

Image rotate_cw(const Image& src, int quarter_turns) {
  const std::uint32_t W = src.width, H = src.height;
  // The double remainder brings negative counts into 0..3: -1 becomes 3, one turn
  // counter-clockwise.
  switch (((quarter_turns % 4) + 4) % 4) {
    case 1:  // destination (x, y) comes from source (y, H-1-x)
      // With W = 3 and H = 2 the result is 2 wide and 3 high, and its (0, 0) comes from source (0,
      // 1), the bottom-left corner.
      return remap(src, H, W, [&](std::uint32_t x, std::uint32_t y) { return std::pair{y, H - 1 - x}; });
    case 2:
      return remap(src, W, H, [&](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - x, H - 1 - y}; });
    case 3:
      return remap(src, H, W, [&](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - y, x}; });
    default:
      return src;
  }
}

Image mirror_left_right(const Image& src) {
  const std::uint32_t W = src.width;
  return remap(src, src.width, src.height, [&](std::uint32_t x, std::uint32_t y) { return std::pair{W - 1 - x, y}; });
}

Image mirror_top_bottom(const Image& src) {
  Image out = blank_like(src, src.width, src.height);
  for_each_row(src.height, [&](std::uint32_t y) { std::memcpy(out.row(y), src.row(src.height - 1 - y), src.stride()); });
  return out;
}

Image apply_exif_orientation(Image src, int code) {
  switch (code) {
    case 2: return mirror_left_right(src);
    case 3: return rotate_cw(src, 2);
    case 4: return mirror_top_bottom(src);
    // The order matters: mirroring first and then turning would give the result of code 7.
    case 5: return mirror_left_right(rotate_cw(src, 1));
    case 6: return rotate_cw(src, 1);
    case 7: return mirror_left_right(rotate_cw(src, 3));
    case 8: return rotate_cw(src, 3);
    default: return src;
  }
}

int normalize_degrees(int degrees) {
  // The remainder takes the sign of the dividend, so -90 stays -90 here and becomes 270 below.
  int r = degrees % 360;
  return r < 0 ? r + 360 : r;
}

Image apply_user_rotation(Image src, int degrees) {
  switch (normalize_degrees(degrees)) {
    case 90: return rotate_cw(src, 1);
    case 180: return rotate_cw(src, 2);
    case 270: return rotate_cw(src, 3);
    default: return src;
  }
}

bool orientation_swaps_axes(int code) { return code >= 5 && code <= 8; }

std::array<float, 4> turn_fraction_box(const std::array<float, 4>& box, int exif_code) {
  // Where a point (u, v) of the stored picture lands, in fractions; the same
  // turns as apply_exif_orientation.
  auto map = [exif_code](float u, float v) -> std::pair<float, float> {
    switch (exif_code) {
      case 2: return {1.0f - u, v};
      case 3: return {1.0f - u, 1.0f - v};
      case 4: return {u, 1.0f - v};
      case 5: return {v, u};
      case 6: return {1.0f - v, u};
      case 7: return {1.0f - v, 1.0f - u};
      case 8: return {v, 1.0f - u};
      default: return {u, v};
    }
  };
  // Returning early keeps the box bit for bit; going through the corners would round (x + w) - x.
  if (exif_code < 2 || exif_code > 8) return box;
  const auto [u1, v1] = map(box[0], box[1]);
  // A turn can change which corner is top-left, so both are mapped and sorted. With code 6, box
  // (0.1, 0.2, 0.3, 0.4) has corners (0.1, 0.2) and (0.4, 0.6), which land on (0.8, 0.1) and (0.4,
  // 0.4), giving (0.4, 0.1, 0.4, 0.3).
  const auto [u2, v2] = map(box[0] + box[2], box[1] + box[3]);
  return {std::min(u1, u2), std::min(v1, v2), std::fabs(u2 - u1), std::fabs(v2 - v1)};
}

Image apply_upright(Image src, const Upright& turn) {
  if (turn.exif_code >= 2) src = apply_exif_orientation(std::move(src), turn.exif_code);
  return apply_user_rotation(std::move(src), turn.user_degrees);
}

bool upright_moves_pixels(const Upright& turn) {
  const int degrees = normalize_degrees(turn.user_degrees);
  return (turn.exif_code >= 2 && turn.exif_code <= 8) || degrees == 90 || degrees == 180 || degrees == 270;
}

bool upright_swaps_axes(const Upright& turn) {
  const int degrees = normalize_degrees(turn.user_degrees);
  // Two swaps cancel: code 6 with 90 degrees is a half turn in all, so width and height stay.
  return orientation_swaps_axes(turn.exif_code) != (degrees == 90 || degrees == 270);
}

}  // namespace glimmerdeck::imaging
