// The streaming triangle resize against the per-target formula written out
// literally: every output byte must be identical.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "imaging/triangle.h"

namespace glimmerdeck::imaging {
namespace {

// Literal form: for each target sample, weights over the source window,
// normalised, summed in ascending source order in 32-bit floats.
std::vector<float> weights_for(std::uint32_t n, std::uint32_t m, std::uint32_t t, std::int64_t* left_out) {
  const float ratio = static_cast<float>(n) / static_cast<float>(m);
  // When shrinking, the triangle's half-width grows with the ratio so every source sample is
  // covered; when enlarging it stays at one sample.
  const float scale = ratio > 1.0f ? ratio : 1.0f;
  // The centre is in source coordinates, where sample i spans i to i + 1. For n = 2, m = 17, t = 0
  // it is about 0.059, so the window -1 to 2 is clamped to 0 to 2.
  const float c = (static_cast<float>(t) + 0.5f) * ratio;
  std::int64_t left = static_cast<std::int64_t>(std::floor(c - scale));
  left = std::min<std::int64_t>(std::max<std::int64_t>(left, 0), n - 1);
  std::int64_t right = static_cast<std::int64_t>(std::ceil(c + scale));
  // Keeping right above left and at most n leaves at least one sample in the window, even for a
  // one-pixel source.
  right = std::min<std::int64_t>(std::max<std::int64_t>(right, left + 1), n);
  std::vector<float> w;
  float sum = 0;
  for (std::int64_t i = left; i < right; ++i) {
    // Subtracting 0.5 turns the centre back into an index. In the example above sample 0 gets 1 -
    // 0.441 = 0.559 and sample 1, at distance 1.441, gets 0.
    const float x = std::fabs((static_cast<float>(i) - (c - 0.5f)) / scale);
    w.push_back(x < 1.0f ? 1.0f - x : 0.0f);
    sum += w.back();
  }
  // A window cut off at an edge would otherwise darken the border.
  for (auto& v : w) v /= sum;
  *left_out = left;
  return w;
}

Image literal_resize(const Image& src, std::uint32_t W, std::uint32_t H) {
  const std::uint32_t ch = src.channels;
  // The vertical pass runs first and its result stays in unrounded floats. Swapping the passes or
  // rounding here could change output bytes.
  std::vector<float> mid(static_cast<std::size_t>(src.width) * H * ch);
  for (std::uint32_t t = 0; t < H; ++t) {
    std::int64_t left;
    auto w = weights_for(src.height, H, t, &left);
    for (std::uint32_t x = 0; x < src.width * ch; ++x) {
      float acc = 0;
      for (std::size_t k = 0; k < w.size(); ++k) acc += static_cast<float>(src.row(left + k)[x]) * w[k];
      mid[t * src.width * ch + x] = acc;
    }
  }
  Image out{W, H, static_cast<std::uint8_t>(ch), std::vector<std::uint8_t>(static_cast<std::size_t>(W) * H * ch)};
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t t = 0; t < W; ++t) {
      std::int64_t left;
      auto w = weights_for(src.width, W, t, &left);
      for (std::uint32_t c = 0; c < ch; ++c) {
        float acc = 0;
        for (std::size_t k = 0; k < w.size(); ++k) acc += mid[(y * src.width + left + k) * ch + c] * w[k];
        // Clamping comes before the cast, since converting an out-of-range float to a byte is
        // undefined; std::round takes halves away from zero.
        acc = std::min(255.0f, std::max(0.0f, acc));
        out.row(y)[t * ch + c] = static_cast<std::uint8_t>(std::round(acc));
      }
    }
  }
  return out;
}

TEST(Triangle, StreamingEqualsTheFormulaBitForBit) {
  // A fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  const std::vector<std::array<std::uint32_t, 4>> sizes = {
      {2, 5, 17, 16}, {1, 1, 17, 16}, {640, 480, 17, 16}, {17, 16, 17, 16}, {999, 37, 17, 16}, {50, 300, 8, 3},
      // Enlarging and mild reductions: many target rows open at once.
      {32, 24, 64, 48}, {3, 7, 40, 40}, {1, 100, 1, 64}, {60, 2, 64, 3}, {400, 301, 64, 43}, {70, 90, 64, 85}};
  for (auto [w, h, W, H] : sizes) {
    // Every channel count the horizontal pass has a route for.
    for (std::uint8_t ch : {1, 2, 3, 4}) {
      Image src{w, h, ch, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * ch)};
      for (auto& p : src.pixels) p = static_cast<std::uint8_t>(rng());
      const Image a = resize_triangle(src, W, H);
      const Image b = literal_resize(src, W, H);
      EXPECT_EQ(a.pixels, b.pixels) << w << "x" << h << " c" << int(ch);
    }
  }
}

TEST(Triangle, FinishIntoARegionOfALargerImage) {
  std::mt19937 rng(3);
  for (std::uint8_t ch : {3, 4}) {
    Image src{90, 70, ch, std::vector<std::uint8_t>(90 * 70 * ch)};
    for (auto& p : src.pixels) p = static_cast<std::uint8_t>(rng());
    const Image whole = resize_triangle(src, 31, 23);
    TriangleResizer r(90, 70, ch, 31, 23);
    r.push_rows(src.pixels.data(), 70, src.stride());
    const std::size_t stride = 40 * ch;
    // The canvas is 40 by 30 pixels filled with 9, so a write outside the region shows up as a
    // changed byte.
    std::vector<std::uint8_t> big(stride * 30, 9);
    r.finish_into(big.data() + 2 * stride + 5 * ch, stride);
    for (std::uint32_t y = 0; y < 30; ++y) {
      for (std::uint32_t x = 0; x < 40; ++x) {
        for (std::uint8_t c = 0; c < ch; ++c) {
          // The 31 by 23 result starts at column 5, row 2, and so ends before column 36 and row
          // 25.
          const bool inside = y >= 2 && y < 25 && x >= 5 && x < 36;
          const std::uint8_t want = inside ? whole.row(y - 2)[(x - 5) * ch + c] : 9;
          ASSERT_EQ(big[y * stride + x * ch + c], want) << int(ch) << " " << x << "," << y;
        }
      }
    }
  }
}

// Normalised float weights may sum to slightly off 1; the final rounding must still bring back
// exactly 77.
TEST(Triangle, UniformStaysUniform) {
  Image src{300, 200, 3, std::vector<std::uint8_t>(300 * 200 * 3, 77)};
  const Image out = resize_triangle(src, 17, 16);
  for (auto p : out.pixels) EXPECT_EQ(p, 77);
}

}  // namespace
}  // namespace glimmerdeck::imaging
