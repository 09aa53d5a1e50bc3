// Letterboxed input tensors and non-maximum suppression.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ai/runtime/model_input.h"

namespace glimmerdeck::ai {
namespace {

// Checks how a picture becomes a square float tensor and how overlapping detections are thinned
// out. The letterbox tests draw a picture, convert it with letterbox_to_tensor and read single
// values back through at(), expecting image pixels inside a known rectangle and grey around it.
// The suppression test runs a table of box lists and compares the survivors, including their
// order. There is no shared state, but the suppression call empties the list it is given.
imaging::Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t v) {
  imaging::Image img{w, h, channels, {}};
  img.pixels.assign(static_cast<std::size_t>(w) * h * channels, v);
  return img;
}

// Mean 0 and deviation 1 leave only the division by 255, so white reads as 1.0 and the padding as
// plain 114 / 255.
constexpr std::array<float, 3> kZero = {0, 0, 0};
constexpr std::array<float, 3> kOne = {1, 1, 1};

// The tensor is planar: a whole channel, then the next, rows inside. For side 2, channel 1, row 0,
// column 1 the index is (1 * 2 + 0) * 2 + 1 = 5. There is no bounds check.
float at(const std::vector<float>& t, std::uint32_t side, int c, std::uint32_t y, std::uint32_t x) {
  return t[(static_cast<std::size_t>(c) * side + y) * side + x];
}

TEST(Letterbox, PlacementCases) {
  const float grey = 114.0f / 255.0f;
  struct Case {
    std::uint32_t w, h, side;
    std::uint32_t left, top, right, bottom;  // image area [left, right) × [top, bottom)
  } cases[] = {
      {4000, 3000, 640, 0, 80, 640, 560},    // shrunk by 0.16 to 640 × 480
      {300, 200, 640, 170, 220, 470, 420},   // never enlarged
      {64, 64, 64, 0, 0, 64, 64},            // exact fit
      {1000, 1, 100, 0, 50, 100, 51},        // height truncates to 0, raised to 1, placed at 50
      {3, 5, 4, 1, 0, 3, 4},                 // 3×5 → 2.4×4 → 2×4 at ((4-2)/2=1, 0)
  };
  for (const auto& c : cases) {
    auto t = letterbox_to_tensor(solid(c.w, c.h, 3, 255), c.side, kZero, kOne);
    ASSERT_EQ(t.size(), 3u * c.side * c.side);
    std::uint32_t left = c.left, right = c.right;
    // Large sides are sampled at every seventh row and column, 92 × 92 points for 640, to keep the
    // number of assertions down; small ones are checked pixel by pixel.
    for (std::uint32_t y = 0; y < c.side; y += (c.side > 100 ? 7 : 1))
      for (std::uint32_t x = 0; x < c.side; x += (c.side > 100 ? 7 : 1)) {
        // The right and bottom limits are exclusive, so touching areas do not share a pixel.
        bool inside = x >= left && x < right && y >= c.top && y < c.bottom;
        for (int ch = 0; ch < 3; ++ch)
          ASSERT_FLOAT_EQ(at(t, c.side, ch, y, x), inside ? 1.0f : grey) << c.w << "x" << c.h << " at " << x << "," << y;
      }
  }
}

TEST(Letterbox, NormalisesPerChannelAndCopiesExactSizeUnchanged) {
  imaging::Image img = solid(2, 2, 4, 0);  // RGBA in, alpha dropped
  for (std::size_t i = 0; i < 4; ++i) {
    // Only red varies, 0, 10, 20 and 30 in reading order, which pins the pixel positions; the
    // constant green and blue pin the channel order.
    img.pixels[i * 4 + 0] = static_cast<std::uint8_t>(10 * i);
    img.pixels[i * 4 + 1] = 200;
    img.pixels[i * 4 + 2] = 51;
    img.pixels[i * 4 + 3] = 7;
  }
  // The three channels have different means and deviations, so using one channel's pair for
  // another would show.
  std::array<float, 3> mean = {0.48145467f, 0.4578275f, 0.40821072f};
  std::array<float, 3> sd = {0.26862955f, 0.2613026f, 0.2757771f};
  auto t = letterbox_to_tensor(img, 2, mean, sd);
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Pixel i sits at row i / 2, column i % 2; i = 3 is the lower right one with red 30.
    EXPECT_FLOAT_EQ(at(t, 2, 0, i / 2, i % 2), (static_cast<float>(10 * i) / 255.0f - mean[0]) / sd[0]);
    EXPECT_FLOAT_EQ(at(t, 2, 1, i / 2, i % 2), (200.0f / 255.0f - mean[1]) / sd[1]);
    EXPECT_FLOAT_EQ(at(t, 2, 2, i / 2, i % 2), (51.0f / 255.0f - mean[2]) / sd[2]);
  }
}

// x and y are the corner, not the centre: box(1, 0, 2, 1, s) covers [1, 3] × [0, 1].
ScoredBox box(float x, float y, float w, float h, float s) { return {x, y, w, h, s}; }

// Survivors come out by falling score. In the 1/3 case the overlap is 1 and the union 2 + 2 - 1 =
// 3, and a box goes only when its overlap ratio exceeds the threshold. Boxes identical in score
// too are both kept, whereas a NaN ratio removes the lower-scored box.
TEST(NonMaxSuppression, EdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<ScoredBox> in;
    float threshold;
    std::vector<ScoredBox> want;
  } cases[] = {
      {"empty", {}, 0.5f, {}},
      {"single", {box(0.1f, 0.1f, 0.2f, 0.2f, 0.9f)}, 0.5f, {box(0.1f, 0.1f, 0.2f, 0.2f, 0.9f)}},
      // IoU of [0,2]×[0,1] and [1,3]×[0,1] is 1/3.
      {"iou equal to threshold stays",
       {box(0, 0, 2, 1, 0.9f), box(1, 0, 2, 1, 0.8f)},
       1.0f / 3.0f,
       {box(0, 0, 2, 1, 0.9f), box(1, 0, 2, 1, 0.8f)}},
      {"iou above threshold goes", {box(0, 0, 2, 1, 0.8f), box(1, 0, 2, 1, 0.9f)}, 0.3f, {box(1, 0, 2, 1, 0.9f)}},
      {"zero area never suppressed",
       {box(0, 0, 1, 1, 0.9f), box(0, 0, 0, 1, 0.8f), box(0.5f, 0.5f, 1, 0, 0.7f)},
       0.0f,
       {box(0, 0, 1, 1, 0.9f), box(0, 0, 0, 1, 0.8f), box(0.5f, 0.5f, 1, 0, 0.7f)}},
      {"exact duplicates both kept",
       {box(0, 0, 1, 1, 0.5f), box(0, 0, 1, 1, 0.5f)},
       0.4f,
       {box(0, 0, 1, 1, 0.5f), box(0, 0, 1, 1, 0.5f)}},
      {"same box other score: higher kept", {box(0, 0, 1, 1, 0.4f), box(0, 0, 1, 1, 0.6f)}, 0.4f, {box(0, 0, 1, 1, 0.6f)}},
      {"equal scores keep input order",
       {box(5, 5, 1, 1, 0.5f), box(0, 0, 1, 1, 0.5f), box(9, 9, 1, 1, 0.7f)},
       0.4f,
       {box(9, 9, 1, 1, 0.7f), box(5, 5, 1, 1, 0.5f), box(0, 0, 1, 1, 0.5f)}},
      {"nan iou is removed", {box(0, 0, 1, 1, 0.9f), box(nan, 0, 1, 1, 0.8f)}, 0.4f, {box(0, 0, 1, 1, 0.9f)}},
  };
  // Not const, because the call takes the boxes out of c.in, as the last check requires.
  for (auto& c : cases) {
    auto got = non_max_suppression(c.in, c.threshold);
    // Plain equality works even for the NaN case, since the box holding the NaN is not among the
    // expected ones.
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(c.in.empty()) << c.name;
  }
}

}  // namespace
}  // namespace glimmerdeck::ai
