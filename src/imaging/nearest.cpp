/*
 * Resizes an image by copying, for each target pixel, the source pixel under its centre, with no
 * blending; the column and row tables are computed once, then drive the copy loop.
 */
#include "imaging/nearest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/error.h"

namespace glimmerdeck::imaging {

namespace {

// Source index under the centre of target index i: ⌊(2i + 1) · n / (2m)⌋.
std::vector<std::uint32_t> nearest_index(std::uint32_t n, std::uint32_t m) {
  std::vector<std::uint32_t> idx(m);
  for (std::uint32_t i = 0; i < m; ++i) {
    // Shrinking 5 to 2 picks 5 / 4 = 1 and 15 / 4 = 3.
    const std::uint64_t s = ((2ull * i + 1) * n) / (2ull * m);
    // `n` must not be 0, or n - 1 would wrap; resize_nearest refuses empty sizes first.
    idx[i] = static_cast<std::uint32_t>(std::min<std::uint64_t>(s, n - 1));
  }
  return idx;
}

}  // namespace

Image resize_nearest(const Image& src, std::uint32_t width, std::uint32_t height) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) {
    throw AppError::image("cannot resize an empty image or to an empty size");
  }
  const auto xs = nearest_index(src.width, width), ys = nearest_index(src.height, height);
  Image out{width, height, src.channels, {}};
  out.pixels.resize(out.stride() * height);
  const std::size_t ch = src.channels;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = src.row(ys[y]);
    std::uint8_t* o = out.row(y);
    for (std::uint32_t x = 0; x < width; ++x) std::memcpy(o + x * ch, in + xs[x] * ch, ch);
  }
  return out;
}

}  // namespace glimmerdeck::imaging
