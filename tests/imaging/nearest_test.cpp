// Nearest-neighbour resize: which source pixel each target pixel copies.
#include <gtest/gtest.h>

#include "core/error.h"
#include "imaging/nearest.h"

namespace glimmerdeck::imaging {
namespace {

// A one-channel row or column whose values are their own indices.
Image ramp(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, 1, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.push_back(static_cast<std::uint8_t>(i));
  return img;
}

TEST(NearestResize, CopiesThePixelUnderEachCentre) {
  struct Case {
    std::uint32_t from, to;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {4, 2, {1, 3}},                 // shrinking: centres at 1 and 3
      {2, 4, {0, 0, 1, 1}},           // enlarging doubles each pixel
      {3, 5, {0, 0, 1, 2, 2}},        // odd ratio
      {5, 1, {2}},                    // one pixel: the middle one
      {1, 3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resize_nearest(ramp(c.from, 1), c.to, 1).pixels, c.want) << c.from << "→" << c.to;
    EXPECT_EQ(resize_nearest(ramp(1, c.from), 1, c.to).pixels, c.want) << "rows " << c.from << "→" << c.to;
  }
  // Channels travel together and a two-valued picture stays two-valued.
  Image rgb{2, 1, 3, {10, 20, 30, 200, 210, 220}};
  EXPECT_EQ(resize_nearest(rgb, 4, 1).pixels,
            (std::vector<std::uint8_t>{10, 20, 30, 10, 20, 30, 200, 210, 220, 200, 210, 220}));
  EXPECT_THROW(resize_nearest(rgb, 0, 1), AppError);
  EXPECT_THROW(resize_nearest(Image{}, 1, 1), AppError);
}

}  // namespace
}  // namespace glimmerdeck::imaging
