#include "imaging/blur.h"

#include <algorithm>
#include <cmath>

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

template <class Fn>
void parallel_rows(std::uint32_t n, Fn&& fn) {
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, n, 8), [&](const tbb::blocked_range<std::uint32_t>& r) {
      for (std::uint32_t i = r.begin(); i != r.end(); ++i) fn(i);
    });
  });
}

inline std::uint8_t round_level(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(std::lround(v));
}

}  // namespace

Image gaussian_blur(const Image& src, float sigma) {
  Image out = src;
  const std::uint32_t w = src.width, h = src.height;
  if (w == 0 || h == 0) return out;
  const int ch = src.channels;
  // Taps beyond twice the longer side only ever read edge pixels again; the
  // cap keeps absurd σ values finite in time and memory.
  const std::uint32_t cap = 2 * std::max(w, h) + 1;
  const std::vector<float> k = gaussian_kernel(sigma, cap);
  const std::int64_t radius = static_cast<std::int64_t>(k.size()) - 1;
  // Horizontal pass: floats, 3 colour channels per pixel.
  std::vector<float> tmp(static_cast<std::size_t>(w) * h * 3);
  parallel_rows(h, [&](std::uint32_t y) {
    const std::uint8_t* row = src.row(y);
    float* t = tmp.data() + static_cast<std::size_t>(y) * w * 3;
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        float acc = k[0] * static_cast<float>(row[static_cast<std::size_t>(x) * ch + c]);
        for (std::int64_t i = 1; i <= radius; ++i) {
          const std::int64_t l = std::max<std::int64_t>(static_cast<std::int64_t>(x) - i, 0);
          const std::int64_t r = std::min<std::int64_t>(static_cast<std::int64_t>(x) + i, w - 1);
          acc += k[i] * (static_cast<float>(row[l * ch + c]) + static_cast<float>(row[r * ch + c]));
        }
        t[static_cast<std::size_t>(x) * 3 + c] = acc;
      }
    }
  });
  // Vertical pass, rounded to levels.
  parallel_rows(h, [&](std::uint32_t y) {
    std::uint8_t* row = out.row(y);
    const std::size_t rs = static_cast<std::size_t>(w) * 3;
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t col = static_cast<std::size_t>(x) * 3 + c;
        float acc = k[0] * tmp[y * rs + col];
        for (std::int64_t i = 1; i <= radius; ++i) {
          const std::int64_t u = std::max<std::int64_t>(static_cast<std::int64_t>(y) - i, 0);
          const std::int64_t d = std::min<std::int64_t>(static_cast<std::int64_t>(y) + i, h - 1);
          acc += k[i] * (tmp[u * rs + col] + tmp[d * rs + col]);
        }
        row[static_cast<std::size_t>(x) * ch + c] = round_level(acc);
      }
    }
  });
  return out;
}

}  // namespace glimmerdeck::imaging
