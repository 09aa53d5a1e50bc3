// The upright decode: the very pixels the thumbnailer turns, for every kind
// of EXIF turn, and the user's rotation on top for callers that show photos.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixtures.h"
#include "imaging/encode.h"
#include "support/temp_home.h"
#include "thumbnails/layout.h"
#include "thumbnails/opener.h"
#include "thumbnails/thumbnails.h"

using namespace glimmerdeck;
using namespace glimmerdeck::thumbtest;
namespace fs = std::filesystem;

namespace {

std::vector<char> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 256 × 160 stored pixels: a smooth ramp (kind to the JPEG coder) with a red
// block in the stored top-left corner, so every turn and mirror tells apart.
imaging::Image marked_ramp() {
  imaging::Image img;
  img.width = 256;
  img.height = 160;
  img.channels = 3;
  img.pixels.resize(img.stride() * img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      std::uint8_t* p = img.row(y) + 3 * x;
      const bool mark = x < 48 && y < 48;
      p[0] = mark ? 255 : static_cast<std::uint8_t>(x / 2);
      p[1] = mark ? 0 : static_cast<std::uint8_t>(y);
      p[2] = mark ? 0 : 128;
    }
  }
  return img;
}

}  // namespace

// The "xs" thumbnail of a 256-pixel photo is resized to its own size, so its
// JPEG bytes are those of the turned pixels: equal bytes from the same coder
// mean equal pixels.
TEST(UprightDecode, MatchesTheThumbnailersTurnPixelForPixel) {
  testkit::TempHome home;
  const fs::path root = home.root() / "thumbs";
  fs::create_directories(root);
  struct Case {
    int code;
    std::uint32_t w, h;
    std::uint32_t mark_x, mark_y;  // where the stored top-left block shows
  } cases[] = {
      {1, 256, 160, 10, 10},   {3, 256, 160, 245, 149}, {6, 160, 256, 149, 10},
      {8, 160, 256, 10, 245},  {2, 256, 160, 245, 10},  {5, 160, 256, 10, 10},
  };
  for (const Case& c : cases) {
    const fs::path src = home.root() / ("o" + std::to_string(c.code) + ".jpg");
    write_jpeg(src, marked_ramp(), c.code);
    const imaging::Image upright = thumbnails::open_upright(src);
    EXPECT_EQ(upright.width, c.w) << c.code;
    EXPECT_EQ(upright.height, c.h) << c.code;
    if (upright.width != c.w || upright.height != c.h) continue;
    EXPECT_TRUE(near(pixel(upright, c.mark_x, c.mark_y), 0xff0000)) << c.code;
    const fs::path thumb = thumbnails::ensure_thumbnail(root, src, "upright" + std::to_string(c.code), "xs", 0);
    const std::vector<std::uint8_t> ours = imaging::encode_jpeg(upright, thumbnails::kThumbnailQuality);
    EXPECT_EQ(file_bytes(thumb), std::vector<char>(ours.begin(), ours.end())) << c.code;
  }
}

TEST(UprightDecode, ShownPhotosAddTheUsersRotationAfterTheExifTurn) {
  testkit::TempHome home;
  const fs::path src = home.root() / "six.jpg";
  write_jpeg(src, marked_ramp(), 6);
  // EXIF 6 shows the mark top-right; a further quarter turn puts it bottom-right.
  const imaging::Image shown = thumbnails::open_upright(src, 90);
  EXPECT_EQ(shown.width, 256u);
  EXPECT_EQ(shown.height, 160u);
  EXPECT_TRUE(near(pixel(shown, 245, 149), 0xff0000));
  EXPECT_EQ(thumbnails::upright_for(src, 90).exif_code, 6);
  // A HEIF-family or video name gets no EXIF turn: its decoder turns it.
  EXPECT_EQ(thumbnails::exif_orientation_to_apply(home.root() / "clip.mp4"), 1);
  EXPECT_EQ(thumbnails::exif_orientation_to_apply(home.root() / "p.HEIC"), 1);
}
