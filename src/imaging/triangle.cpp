#include "imaging/triangle.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.h"
#include "imaging/buffer.h"

namespace glimmerdeck::imaging {
namespace {

float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// Rounds half away from zero into 0..255 after clamping.
std::uint8_t to_u8(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v > 255.0f) v = 255.0f;
  // std::round without the library call: v − trunc(v) is exact for these values.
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
  row_len_ = static_cast<std::size_t>(src_w_) * channels_;
  vtaps_ = triangle_taps(src_h_, dst_h_);
  htaps_ = triangle_taps(src_w_, dst_w_);
  // Windows start and end in ascending order, so the open target rows are
  // consecutive; slot t % ring_ is free again once row t has ended, that is
  // when row t + ring_ starts at or after the end of row t's window.
  std::uint32_t next = 0;
  for (std::uint32_t t = 0; t < dst_h_; ++t) {
    const std::uint64_t end = std::uint64_t{vtaps_[t].left} + vtaps_[t].weights.size();
    next = std::max(next, t + 1);
    while (next < dst_h_ && vtaps_[next].left < end) ++next;
    ring_ = std::max(ring_, next - t);
  }
  // One float of padding after the last row for the four-lane horizontal pass.
  acc_.resize(static_cast<std::size_t>(ring_) * row_len_ + 1);
  samples_.resize(row_len_);
  open_t_.resize(ring_);
  open_acc_.resize(ring_);
  open_w_.resize(ring_);
  out_.width = dst_w_;
  out_.height = dst_h_;
  out_.channels = channels_;
  out_.pixels = zeroed_buffer<std::uint8_t>(out_.stride() * out_.height);
}

namespace {

// One target row's horizontal pass: per channel, a float sum over the tap's
// window in ascending source order, then clamped and rounded.
template <std::uint8_t C>
void horizontal_pass(const float* row, const std::vector<TriangleTap>& taps, std::uint8_t* dst) {
  for (std::size_t x = 0; x < taps.size(); ++x) {
    const TriangleTap& tap = taps[x];
    float sum[C] = {};
    const float* px = row + static_cast<std::size_t>(tap.left) * C;
    const std::size_t n = tap.weights.size();
    for (std::size_t k = 0; k < n; ++k, px += C) {
      const float w = tap.weights[k];
      for (std::uint8_t c = 0; c < C; ++c) sum[c] += px[c] * w;
    }
    for (std::uint8_t c = 0; c < C; ++c) dst[x * C + c] = to_u8(sum[c]);
  }
}

#if defined(__SSE2__)
// The same for three or four channels with one four-lane sum per pixel: every
// lane does the scalar form's products and additions in the same order. With
// three channels the fourth lane reads one float past the pixel (the rows
// carry padding for it) and is dropped.
template <std::uint8_t C>
void horizontal_pass_lanes(const float* row, const std::vector<TriangleTap>& taps, std::uint8_t* dst) {
  static_assert(C == 3 || C == 4);
  alignas(16) float out[4];
  for (std::size_t x = 0; x < taps.size(); ++x) {
    const TriangleTap& tap = taps[x];
    __m128 sum = _mm_setzero_ps();
    const float* px = row + static_cast<std::size_t>(tap.left) * C;
    const std::size_t n = tap.weights.size();
    for (std::size_t k = 0; k < n; ++k, px += C) {
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(px), _mm_set1_ps(tap.weights[k])));
    }
    _mm_store_ps(out, sum);
    for (std::uint8_t c = 0; c < C; ++c) dst[x * C + c] = to_u8(out[c]);
  }
}
#endif

void horizontal_pass(const float* row, const std::vector<TriangleTap>& taps, std::uint8_t channels,
                     std::uint8_t* dst) {
  switch (channels) {
    case 1:
      return horizontal_pass<1>(row, taps, dst);
#if defined(__SSE2__)
    case 3:
      return horizontal_pass_lanes<3>(row, taps, dst);
    case 4:
      return horizontal_pass_lanes<4>(row, taps, dst);
#else
    case 3:
      return horizontal_pass<3>(row, taps, dst);
    case 4:
      return horizontal_pass<4>(row, taps, dst);
#endif
    default:
      break;
  }
  std::vector<float> sum(channels);
  for (std::size_t x = 0; x < taps.size(); ++x) {
    const TriangleTap& tap = taps[x];
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < tap.weights.size(); ++k) {
      const float* px = row + (static_cast<std::size_t>(tap.left) + k) * channels;
      for (std::uint8_t c = 0; c < channels; ++c) sum[c] += px[c] * tap.weights[k];
    }
    for (std::uint8_t c = 0; c < channels; ++c) dst[x * channels + c] = to_u8(sum[c]);
  }
}

}  // namespace

void TriangleResizer::close_row(std::uint32_t t) { horizontal_pass(slot(t), htaps_, channels_, out_.row(t)); }

namespace {

// acc_i[x] += sample[x] · w_i for each open target row, the row's samples
// read once. Each sum is the same single product and single addition in
// float whichever loop runs it, so the wider clones (picked at load time by
// the CPU) give the very bits of the baseline one, only 8 or 16 lanes at a
// time: this pass is most of the fingerprint's cost on import.
__attribute__((target_clones("avx512f", "avx2", "default"))) void accumulate(const std::uint8_t* __restrict src, std::size_t len, float* const* acc, const float* w,
                std::size_t n, float* __restrict scratch) {
  switch (n) {
    case 0:
      return;
    case 1: {
      float* __restrict a = acc[0];
      const float wa = w[0];
      for (std::size_t x = 0; x < len; ++x) a[x] += static_cast<float>(src[x]) * wa;
      return;
    }
    case 2: {
      float* __restrict a = acc[0];
      float* __restrict b = acc[1];
      const float wa = w[0], wb = w[1];
      for (std::size_t x = 0; x < len; ++x) {
        const float f = static_cast<float>(src[x]);
        a[x] += f * wa;
        b[x] += f * wb;
      }
      return;
    }
    case 3: {
      float* __restrict a = acc[0];
      float* __restrict b = acc[1];
      float* __restrict c = acc[2];
      const float wa = w[0], wb = w[1], wc = w[2];
      for (std::size_t x = 0; x < len; ++x) {
        const float f = static_cast<float>(src[x]);
        a[x] += f * wa;
        b[x] += f * wb;
        c[x] += f * wc;
      }
      return;
    }
    default:
      break;
  }
  for (std::size_t x = 0; x < len; ++x) scratch[x] = static_cast<float>(src[x]);
  for (std::size_t i = 0; i < n; ++i) {
    float* __restrict a = acc[i];
    const float wa = w[i];
    for (std::size_t x = 0; x < len; ++x) a[x] += scratch[x] * wa;
  }
}

}  // namespace

void TriangleResizer::push_row(const std::uint8_t* row) {
  if (next_row_ >= src_h_) return;
  const std::uint32_t y = next_row_++;
  // Target rows take their source rows in ascending order, one product and one
  // sum per sample, exactly as the per-target formula would.
  std::size_t n = 0;
  for (std::uint32_t t = first_open_; t < dst_h_; ++t) {
    const TriangleTap& tap = vtaps_[t];
    if (y < tap.left) break;  // windows start in ascending order
    const std::uint32_t k = y - tap.left;
    if (k >= tap.weights.size()) {
      if (t == first_open_) ++first_open_;
      continue;
    }
    float* acc = slot(t);
    if (t >= next_fresh_) {
      std::fill_n(acc, row_len_, 0.0f);
      next_fresh_ = t + 1;
    }
    open_t_[n] = t;
    open_acc_[n] = acc;
    open_w_[n] = tap.weights[k];
    ++n;
  }
  accumulate(row, row_len_, open_acc_.data(), open_w_.data(), n, samples_.data());
  // Windows end in ascending order too: a target row whose last source row
  // this was gets its horizontal pass now.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t t = open_t_[i];
    if (std::uint64_t{vtaps_[t].left} + vtaps_[t].weights.size() == std::uint64_t{y} + 1) {
      close_row(t);
      if (t == first_open_) ++first_open_;
    }
  }
}

void TriangleResizer::push_rows(const std::uint8_t* rows, std::uint32_t count, std::size_t stride) {
  for (std::uint32_t i = 0; i < count; ++i) push_row(rows + i * stride);
}

void TriangleResizer::close_open_rows() {
  // Rows still open got only part of their window (the source ended early);
  // rows never started stay 0.
  for (std::uint32_t t = first_open_; t < dst_h_ && t < next_fresh_; ++t) {
    if (std::uint64_t{vtaps_[t].left} + vtaps_[t].weights.size() > next_row_) close_row(t);
  }
  first_open_ = dst_h_;
}

Image TriangleResizer::finish() {
  close_open_rows();
  return std::move(out_);
}

void TriangleResizer::finish_into(std::uint8_t* dst, std::size_t stride) {
  close_open_rows();
  for (std::uint32_t y = 0; y < dst_h_; ++y) std::copy_n(out_.row(y), out_.stride(), dst + y * stride);
}

Image resize_triangle(const Image& src, std::uint32_t width, std::uint32_t height) {
  TriangleResizer r(src.width, src.height, src.channels, width, height);
  r.push_rows(src.pixels.data(), src.height, src.stride());
  return r.finish();
}

}  // namespace glimmerdeck::imaging
