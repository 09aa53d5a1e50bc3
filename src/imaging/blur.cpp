#include "imaging/blur.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "util/numeric.h"

namespace glimmerdeck::imaging {

std::vector<float> gaussian_kernel(float sigma, std::uint32_t max_radius) {
  if (!(sigma > 0.0f) || !std::isfinite(sigma)) return {1.0f};
  const double s = sigma;
  const std::uint32_t radius = std::min(util::saturate_cast<std::uint32_t>(std::ceil(3.0 * s)), max_radius);
  std::vector<double> w(radius + 1);
  double sum = 0;
  for (std::uint32_t i = 0; i <= radius; ++i) {
    const double x = static_cast<double>(i);
    w[i] = std::exp(-(x * x) / (2.0 * s * s));
    sum += i == 0 ? w[i] : 2.0 * w[i];
  }
  std::vector<float> out(radius + 1);
  for (std::uint32_t i = 0; i <= radius; ++i) out[i] = static_cast<float>(w[i] / sum);
  return out;
}

namespace {

// fn(first, end) for ranges of rows spread over the pool.
template <class Fn>
void parallel_row_ranges(std::uint32_t n, Fn&& fn) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 8),
                      [&](const tbb::blocked_range<std::uint32_t>& r) { fn(r.begin(), r.end()); });
  });
}

inline std::uint8_t round_level(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

void gaussian_blur_rows(const Image& src, float sigma, const BlurredRow& row) {
  const std::uint32_t w = src.width, h = src.height;
  if (w == 0 || h == 0) return;
  const int ch = src.channels;
  // Taps beyond twice the longer side only ever read edge pixels again; the
  // cap keeps absurd σ values finite in time and memory.
  const std::uint32_t cap = 2 * std::max(w, h) + 1;
  const std::vector<float> k = gaussian_kernel(sigma, cap);
  const std::int64_t radius = static_cast<std::int64_t>(k.size()) - 1;
  // Both passes run tap by tap over a whole row (each value still sums its
  // terms in the same order as a tap loop per value, so results do not
  // change), which streams through memory instead of hopping between 2r
  // rows or clamping an index per tap.
  const std::size_t rs = static_cast<std::size_t>(w) * 3;
  // Horizontal pass: floats, 3 colour channels per pixel, from the row with
  // `radius` copies of its edge pixels on each side. The buffer is left
  // uninitialised: every value is written, by the thread that owns its row,
  // so its pages are first touched in parallel rather than zeroed up front.
  const std::unique_ptr<float[]> tmp(new float[rs * h]);
  parallel_row_ranges(h, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> pad((static_cast<std::size_t>(w) + 2 * static_cast<std::size_t>(radius)) * 3);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = src.row(y);
      for (std::size_t j = 0; j < pad.size() / 3; ++j) {
        const std::int64_t sx = std::clamp<std::int64_t>(static_cast<std::int64_t>(j) - radius, 0, w - 1);
        for (int c = 0; c < 3; ++c) pad[j * 3 + c] = static_cast<float>(row[sx * ch + c]);
      }
      float* t = tmp.get() + static_cast<std::size_t>(y) * rs;
      const float* centre = pad.data() + static_cast<std::size_t>(radius) * 3;
      for (std::size_t v = 0; v < rs; ++v) t[v] = k[0] * centre[v];
      for (std::int64_t i = 1; i <= radius; ++i) {
        const float* left = centre - i * 3;
        const float* right = centre + i * 3;
        const float ki = k[i];
        for (std::size_t v = 0; v < rs; ++v) t[v] += ki * (left[v] + right[v]);
      }
    }
  });
  // Vertical pass, rounded to levels, from the floats alone.
  parallel_row_ranges(h, [&](std::uint32_t y0, std::uint32_t y1) {
    std::vector<float> acc(rs);
    std::vector<std::uint8_t> levels(rs);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const float* mid = tmp.get() + static_cast<std::size_t>(y) * rs;
      for (std::size_t v = 0; v < rs; ++v) acc[v] = k[0] * mid[v];
      for (std::int64_t i = 1; i <= radius; ++i) {
        const std::int64_t u = std::max<std::int64_t>(static_cast<std::int64_t>(y) - i, 0);
        const std::int64_t d = std::min<std::int64_t>(static_cast<std::int64_t>(y) + i, h - 1);
        const float* up = tmp.get() + static_cast<std::size_t>(u) * rs;
        const float* down = tmp.get() + static_cast<std::size_t>(d) * rs;
        const float ki = k[i];
        for (std::size_t v = 0; v < rs; ++v) acc[v] += ki * (up[v] + down[v]);
      }
      for (std::size_t v = 0; v < rs; ++v) levels[v] = round_level(acc[v]);
      row(y, levels.data());
    }
  });
}

Image gaussian_blur(const Image& src, float sigma) {
  Image out = src;
  const int ch = src.channels;
  gaussian_blur_rows(src, sigma, [&](std::uint32_t y, const std::uint8_t* rgb) {
    std::uint8_t* row = out.row(y);
    for (std::uint32_t x = 0; x < src.width; ++x)
      for (int c = 0; c < 3; ++c) row[static_cast<std::size_t>(x) * ch + c] = rgb[static_cast<std::size_t>(x) * 3 + c];
  });
  return out;
}

}  // namespace glimmerdeck::imaging
