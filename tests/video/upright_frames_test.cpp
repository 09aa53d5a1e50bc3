// Reel frames of a sideways phone portrait: turned before they are fitted,
// through the resize and through the same-size path.
#include <gtest/gtest.h>

#include "support/oriented_photo.h"
#include "support/temp_home.h"
#include "video/reel.h"

namespace glimmerdeck::video {
namespace {

TEST(UprightReelFrames, TheTurnDecidesTheFitAndWhereThePictureLies) {
  testkit::TempDir dir;
  const auto photo = testkit::write_sideways_portrait(dir.path() / "portrait.jpg");
  struct Case {
    imaging::Upright turn;
    FrameSize size;
    std::uint32_t x0, w, h;  // the picture's columns and size in the frame
    float red_x, grey_x;     // fractions across the picture, at a quarter of its height
  } cases[] = {
      {{1, 0}, {64, 36}, 8, 48, 36, 0.31f, 0.75f},      // as stored: landscape, red lower left
      {{6, 0}, {64, 36}, 18, 27, 36, 0.25f, 0.75f},     // upright portrait, red top-left
      {{6, 90}, {64, 36}, 8, 48, 36, 0.75f, 0.25f},     // and turned by the user: red top-right
      {{6, 0}, {568, 320}, 164, 240, 320, 0.25f, 0.75f},  // no resize: turned whole
  };
  for (const Case& c : cases) {
    const imaging::Image f = reel_frame(photo, c.size, c.turn);
    const std::uint32_t y = c.turn.exif_code == 1 ? c.h * 3 / 4 : c.h / 4;
    // Fractions of the frame for a point at fx across the picture.
    auto at = [&](float fx) {
      return std::pair{(static_cast<float>(c.x0) + fx * static_cast<float>(c.w)) / static_cast<float>(f.width),
                       static_cast<float>(y) / static_cast<float>(f.height)};
    };
    const auto [rx, ry] = at(c.red_x);
    const auto [gx, gy] = at(c.grey_x);
    EXPECT_TRUE(testkit::red_at(f, rx, ry)) << c.turn.exif_code << "/" << c.turn.user_degrees;
    EXPECT_FALSE(testkit::red_at(f, gx, gy)) << c.turn.exif_code << "/" << c.turn.user_degrees;
    // Black bands beside the picture, the picture itself not black.
    if (c.x0 > 0) {
      EXPECT_EQ(f.row(y)[(c.x0 - 1) * 3 + 1], 0) << c.turn.exif_code;
    }
    EXPECT_GT(f.row(y)[(c.x0 + c.w - 2) * 3 + 1], 60) << c.turn.exif_code;
  }
}

}  // namespace
}  // namespace glimmerdeck::video
