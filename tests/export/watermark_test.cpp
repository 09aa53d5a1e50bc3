/*
 * Pins the watermark's geometry, blending and colour parsing by exact numbers. watermark_box turns
 * an image size and a spec into a pixel box, or into nothing when no box fits, and apply_watermark
 * blends the colour into that box and returns an RGBA image. The blending checks pick pixels on
 * both sides of the box's edges, so they depend on the geometry being right first.
 */
#include <gtest/gtest.h>

#include "print/watermark.h"

namespace gp = glimmerdeck::print;
using glimmerdeck::imaging::Image;

namespace {

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t v, std::uint8_t channels = 3) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  // The cast widens the product before it is formed, so large sizes do not wrap in 32 bits.
  img.pixels.assign(static_cast<std::size_t>(w) * h * channels, v);
  return img;
}

const std::uint8_t* px(const Image& img, std::uint32_t x, std::uint32_t y) {
  return img.row(y) + static_cast<std::size_t>(x) * img.channels;
}

gp::WatermarkSpec front_end_spec() {
  gp::WatermarkSpec s;
  s.position = "br";
  s.size_pct = 0.25f;
  s.opacity = 0.5f;
  return s;
}

TEST(Watermark, FrontEndValuesOnA4000By3000Photo) {
  const auto box = gp::watermark_box(4000, 3000, front_end_spec());
  ASSERT_TRUE(box);
  // The width is 0.25 × 4000 = 1000 and the margin 3000 / 50 = 60, so the right edge is 3940 and
  // the bottom 2940. The right and bottom edges are exclusive, so the last marked pixel is 3939,
  // 2939.
  EXPECT_EQ(*box, (gp::WatermarkBox{2940, 2760, 3940, 2940}));

  // Every multiple of 50 gives a margin of exactly min/50 in 32-bit floats.
  for (std::uint32_t side = 50; side <= 10000; side += 50) {
    gp::WatermarkSpec s;
    s.position = "tl";
    EXPECT_EQ(gp::watermark_box(side, side, s)->x0, side / 50) << side;
  }

  const std::uint8_t values[] = {0, 100, 200, 255};
  // Half opacity with the fraction dropped: 100 under white gives (100 + 255) / 2 = 177.5, stored
  // as 177.
  const std::uint8_t white[] = {127, 177, 227, 255};
  const std::uint8_t black[] = {0, 50, 100, 127};
  for (int i = 0; i < 4; ++i) {
    Image out = gp::apply_watermark(solid(4000, 3000, values[i]), front_end_spec());
    ASSERT_EQ(out.channels, 4);
    EXPECT_EQ(px(out, 2940, 2760)[0], white[i]) << int(values[i]);
    EXPECT_EQ(px(out, 3939, 2939)[2], white[i]);
    EXPECT_EQ(px(out, 3939, 2939)[3], 255);
    EXPECT_EQ(px(out, 2939, 2760)[0], values[i]);  // just left of the box
    EXPECT_EQ(px(out, 3940, 2939)[0], values[i]);  // just right of it
    EXPECT_EQ(px(out, 3000, 2940)[0], values[i]);  // just below it
    auto spec = front_end_spec();
    spec.color = "#000000";
    Image dark = gp::apply_watermark(solid(4000, 3000, values[i]), spec);
    EXPECT_EQ(px(dark, 3000, 2800)[1], black[i]) << int(values[i]);
  }
}

TEST(Watermark, OpacityExtremesAndAlphaKept) {
  auto spec = front_end_spec();
  spec.opacity = 1.0f;
  spec.color = "102030";
  Image full = gp::apply_watermark(solid(400, 300, 200), spec);
  const auto* p = px(full, 399 - 8, 299 - 6 - 10);
  EXPECT_EQ(p[0], 0x10);
  EXPECT_EQ(p[1], 0x20);
  EXPECT_EQ(p[2], 0x30);

  // An opacity below zero acts as zero: the colours stay as they were, but the result still gains
  // an alpha channel.
  spec.opacity = -3.0f;
  Image none = gp::apply_watermark(solid(400, 300, 200), spec);
  ASSERT_EQ(none.channels, 4);
  for (std::size_t i = 0; i < none.pixels.size(); i += 4) ASSERT_EQ(none.pixels[i], 200);

  Image rgba = solid(400, 300, 90, 4);
  spec.opacity = 1.0f;
  Image marked = gp::apply_watermark(rgba, spec);
  EXPECT_EQ(px(marked, 391, 283)[3], 90);  // the box leaves alpha alone
}

TEST(Watermark, Geometry) {
  gp::WatermarkSpec center;
  center.position = "center";
  EXPECT_EQ(*gp::watermark_box(1000, 800, center), (gp::WatermarkBox{350, 376, 650, 424}));

  gp::WatermarkSpec br;
  // At 50 × 40 the bottom-right box does not fit and is dropped, while the top-left one below is
  // clipped to the image's width.
  EXPECT_FALSE(gp::watermark_box(50, 40, br));
  Image small = gp::apply_watermark(solid(50, 40, 0), br);
  EXPECT_EQ(small.channels, 4);
  EXPECT_EQ(px(small, 49, 39)[0], 0);

  gp::WatermarkSpec tl;
  tl.position = "tl";
  EXPECT_EQ(*gp::watermark_box(50, 40, tl), (gp::WatermarkBox{0, 0, 50, 28}));

  for (const char* odd : {"TL", "top-left", "tl ", ""}) {
    gp::WatermarkSpec s;
    s.position = odd;
    EXPECT_EQ(gp::watermark_box(1000, 800, s), gp::watermark_box(1000, 800, br)) << odd;
  }

  gp::WatermarkSpec narrow;
  narrow.position = "tl";
  narrow.size_pct = -1.0f;
  EXPECT_EQ(gp::watermark_box(1000, 800, narrow)->x1, 16u + 80u);
  narrow.size_pct = 0.3f;
  // 0.3 × 260 = 78 is under the 80 pixel minimum, and the margin 260 / 50 = 5.2 is cut to 5.
  EXPECT_EQ(gp::watermark_box(260, 800, narrow)->x1, 5u + 80u);
}

TEST(Watermark, Colours) {
  using C = gp::Rgb;
  // Leading hashes are dropped and the rest must be six bytes, else the colour is white. Each pair
  // is then read alone, and an unreadable one counts as 255: "-10000" splits into -1, 00, 00 and
  // gives red. The accented letter fills two bytes, so it makes one unreadable pair or none
  // aligned. Its literal is split because a hex escape would otherwise swallow the digits after
  // it.
  const std::pair<std::optional<std::string_view>, C> cases[] = {
      {std::nullopt, C{255, 255, 255}}, {"ff0000", C{255, 0, 0}},   {"#ff0000", C{255, 0, 0}},
      {"##FF0000", C{255, 0, 0}},       {"#fff", C{255, 255, 255}}, {"#ff000080", C{255, 255, 255}},
      {"#zz0000", C{255, 0, 0}},        {"#+f+f+f", C{15, 15, 15}}, {"-10000", C{255, 0, 0}},
      {"\xc3\xa9" "0000", C{255, 0, 0}}, {"00\xc3\xa9" "00", C{0, 255, 0}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(gp::watermark_color(in), want) << (in ? std::string(*in) : "absent");
  }
}

}  // namespace
