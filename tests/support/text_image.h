#pragma once
// Printed text for recognition tests and benchmarks: lines drawn with a real
// font (DejaVu Sans from fonts-dejavu-core) through libvips, on a plain or a
// photo-like background.
//
//   vips::VImage img = testkit::photo_background(1200, 800);
//   img = testkit::draw_text(img, "FRESH BREAD", 100, 300, 64);
//   img.write_to_file("street.jpg");
#include <vips/vips8>

#include <array>
#include <filesystem>
#include <string>

#include "imaging/decode.h"

namespace glimmerdeck::testkit {

// An RGB image of one colour.
inline vips::VImage plain_background(int width, int height, std::array<double, 3> rgb = {255, 255, 255}) {
  imaging::init_vips();
  return (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) +
          std::vector<double>{rgb[0], rgb[1], rgb[2]})
      .cast(VIPS_FORMAT_UCHAR);
}

// A light sky-like gradient with grain and a darker soft shape in one
// corner: pixels that vary everywhere, as in a photograph, not a flat page.
// The grain has a fixed seed, so a test reads the same picture on every run.
inline vips::VImage photo_background(int width, int height) {
  imaging::init_vips();
  const vips::VImage xy = vips::VImage::xyz(width, height);
  const vips::VImage x = xy[0] / static_cast<double>(width), y = xy[1] / static_cast<double>(height);
  vips::VImage rgb = (x * 40 + 170).bandjoin(y * 30 + 180).bandjoin((1 - x) * 30 + 205);
  const vips::VImage grain =
      vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 10.0)->set("seed", 1)).gaussblur(1.0);
  rgb = rgb + (grain - 128);
  // A shadow over the lower right, fading out, like a tree or a wall.
  const vips::VImage dx = x - 0.9, dy = y - 0.95;
  const vips::VImage shade = ((dx * dx + dy * dy) * -12).exp() * 90;
  rgb = rgb - shade;
  return rgb.cast(VIPS_FORMAT_UCHAR);
}

// Draws `text` with its top-left corner near (x, y), letters about `pixels`
// high, in `ink`, turned by `degrees` (counter-clockwise) about that corner.
inline vips::VImage draw_text(const vips::VImage& canvas, const std::string& text, int x, int y, int pixels,
                              double degrees = 0, std::array<double, 3> ink = {20, 20, 30}) {
  imaging::init_vips();
  // At 72 dpi a point is a pixel. The font is found by name: this libvips
  // keeps a font file's name after freeing it, so a second "fontfile" reads
  // freed memory.
  const std::string font = "DejaVu Sans " + std::to_string(pixels);
  vips::VImage mask =
      vips::VImage::text(text.c_str(), vips::VImage::option()->set("font", font.c_str())->set("dpi", 72));
  if (degrees != 0) mask = mask.similarity(vips::VImage::option()->set("angle", -degrees));
  mask = mask.embed(x, y, canvas.width(), canvas.height()) / 255.0;
  const vips::VImage inked = canvas * (1 - mask) + mask * std::vector<double>{ink[0], ink[1], ink[2]};
  return inked.cast(VIPS_FORMAT_UCHAR);
}

inline void save_image(const vips::VImage& img, const std::filesystem::path& path) {
  img.write_to_file(path.c_str());
}

}  // namespace glimmerdeck::testkit
