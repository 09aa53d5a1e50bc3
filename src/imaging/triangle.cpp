#include "imaging/triangle.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/error.h"

namespace glimmerdeck::imaging {
namespace {

float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// Rounds half away from zero into 0..255 after clamping. For a positive
// float the fraction v − trunc(v) is exact, so this is std::round without the
// library call.
std::uint8_t to_u8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v > 255.0f) v = 255.0f;
  const auto whole = static_cast<std::uint32_t>(v);
  return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1u : 0u));
}

}  // namespace

std::vector<TriangleTap> triangle_taps(std::uint32_t n, std::uint32_t m) {
  std::vector<TriangleTap> taps(m);
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  const float scale = std::max(1.0f, ratio);
  const float support = 1.0f * scale;
  for (std::uint32_t t = 0; t < m; ++t) {
    const float centre = (static_cast<float>(t) + 0.5f) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    left = std::clamp<std::int64_t>(left, 0, static_cast<std::int64_t>(n) - 1);
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    right = std::clamp<std::int64_t>(right, left + 1, static_cast<std::int64_t>(n));
    // The kernel treats a pixel's centre as 0: compare with the left edge.
    const float origin = centre - 0.5f;
    TriangleTap& tap = taps[t];
    tap.left = static_cast<std::uint32_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = triangle_kernel((static_cast<float>(i) - origin) / scale);
      tap.weights.push_back(w);
      sum += w;
    }
    for (float& w : tap.weights) w /= sum;
  }
  return taps;
}

TriangleResizer::TriangleResizer(std::uint32_t src_width, std::uint32_t src_height, std::uint8_t channels,
                                 std::uint32_t dst_width, std::uint32_t dst_height)
    : src_w_(src_width), src_h_(src_height), dst_w_(dst_width), dst_h_(dst_height), channels_(channels) {
  if (src_w_ == 0 || src_h_ == 0 || dst_w_ == 0 || dst_h_ == 0 || channels_ == 0) {
    throw AppError::image("cannot resize an empty image");
  }
  vtaps_ = triangle_taps(src_h_, dst_h_);
  htaps_ = triangle_taps(src_w_, dst_w_);
  acc_.assign(static_cast<std::size_t>(dst_h_) * src_w_ * channels_, 0.0f);
}

void TriangleResizer::push_row(const std::uint8_t* row) {
  if (next_row_ >= src_h_) return;
  const std::uint32_t y = next_row_++;
  const std::size_t len = static_cast<std::size_t>(src_w_) * channels_;
  // Target rows take their source rows in ascending order, one product and one
  // sum per sample, exactly as the per-target formula would.
  for (std::uint32_t t = first_open_; t < dst_h_; ++t) {
    const TriangleTap& tap = vtaps_[t];
    if (y < tap.left) break;  // windows start in ascending order
    const std::uint32_t k = y - tap.left;
    if (k >= tap.weights.size()) {
      if (t == first_open_) ++first_open_;
      continue;
    }
    const float w = tap.weights[k];
    float* acc = acc_.data() + static_cast<std::size_t>(t) * len;
    for (std::size_t x = 0; x < len; ++x) acc[x] += static_cast<float>(row[x]) * w;
  }
}

void TriangleResizer::push_rows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
  for (std::uint32_t i = 0; i < count; ++i) push_row(rows + i * stride);
}

Image TriangleResizer::finish() const {
  Image out;
  out.width = dst_w_;
  out.height = dst_h_;
  out.channels = channels_;
  out.pixels.resize(out.stride() * out.height);
  finish_into(out.pixels.data(), out.stride());
  return out;
}

void TriangleResizer::finish_into(std::uint8_t* out, std::size_t stride) const {
  const std::size_t len = static_cast<std::size_t>(src_w_) * channels_;
  std::vector<float> sum(channels_);
  for (std::uint32_t y = 0; y < dst_h_; ++y) {
    const float* row = acc_.data() + static_cast<std::size_t>(y) * len;
    std::uint8_t* dst = out + static_cast<std::size_t>(y) * stride;
    if (channels_ == 3) {
      // The general loop below with the three sums kept in registers: the
      // same products added in the same order.
      for (std::uint32_t x = 0; x < dst_w_; ++x) {
        const TriangleTap& tap = htaps_[x];
        const float* px = row + static_cast<std::size_t>(tap.left) * 3;
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
        for (std::size_t k = 0; k < tap.weights.size(); ++k, px += 3) {
          const float w = tap.weights[k];
          s0 += px[0] * w;
          s1 += px[1] * w;
          s2 += px[2] * w;
        }
        dst[x * 3] = to_u8(s0);
        dst[x * 3 + 1] = to_u8(s1);
        dst[x * 3 + 2] = to_u8(s2);
      }
      continue;
    }
    for (std::uint32_t x = 0; x < dst_w_; ++x) {
      const TriangleTap& tap = htaps_[x];
      std::fill(sum.begin(), sum.end(), 0.0f);
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const float* px = row + (static_cast<std::size_t>(tap.left) + k) * channels_;
        for (std::uint8_t c = 0; c < channels_; ++c) sum[c] += px[c] * tap.weights[k];
      }
      for (std::uint8_t c = 0; c < channels_; ++c) dst[x * channels_ + c] = to_u8(sum[c]);
    }
  }
}

Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
  TriangleResizer r(src.width, src.height, src.channels, width, height);
  r.push_rows(src.pixels.data(), src.height, src.stride());
  return r.finish();
}

}  // namespace glimmerdeck::imaging
