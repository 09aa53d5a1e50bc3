/*
 * Makes JPEGs whose stored pixels need turning by their orientation tag, and checks where a red
 * box ends up. write_sideways_portrait() draws the box in stored coordinates and saves it with the
 * tag; red_at() then samples an image at a relative position.
 */
#include "support/oriented_photo.h"

#include <vips/vips8>

#include "imaging/decode.h"

namespace glimmerdeck::testkit {

// x1 and y1 are exclusive, and the box must lie within the image, as the loops do not clip it.
imaging::Image grey_with_red_box(std::uint32_t width, std::uint32_t height, std::uint32_t x0, std::uint32_t y0,
                                 std::uint32_t x1, std::uint32_t y1) {
  imaging::Image img{width, height, 3, {}};
  img.pixels.assign(img.stride() * img.height, 128);
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint8_t* p = img.row(y) + 3 * x;
      p[0] = 255;
      p[1] = 0;
      p[2] = 0;
    }
  }
  return img;
}

void write_jpeg_with_orientation(const std::filesystem::path& file, const imaging::Image& img, int code) {
  imaging::init_vips();
  // copy_memory() gives the vips image its own pixels, apart from the caller's buffer.
  vips::VImage v = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(),
                                                 static_cast<int>(img.width), static_cast<int>(img.height),
                                                 img.channels, VIPS_FORMAT_UCHAR)
                       .copy_memory();
  v.set(VIPS_META_ORIENTATION, code);
  v.jpegsave(file.c_str(), vips::VImage::option()->set("Q", 95));
}

std::filesystem::path write_sideways_portrait(const std::filesystem::path& file) {
  // Orientation 6 shows stored (x, y) at upright (H − 1 − y, x): the upright
  // square x ∈ [30, 90), y ∈ [40, 120) of 240 × 320 is stored at
  // x ∈ [40, 120), y ∈ [150, 210) of 320 × 240.
  write_jpeg_with_orientation(file, grey_with_red_box(320, 240, 40, 150, 120, 210), 6);
  return file;
}

// Fractions keep the check independent of the decoded size: (0.25, 0.25) of an upright 240 × 320
// is pixel (60, 80), inside the box. A fraction of 1 falls outside and gives false.
bool red_at(const imaging::Image& img, float fx, float fy) {
  const auto x = static_cast<std::uint32_t>(fx * static_cast<float>(img.width));
  const auto y = static_cast<std::uint32_t>(fy * static_cast<float>(img.height));
  if (x >= img.width || y >= img.height) return false;
  const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * img.channels;
  // The limits are loose because JPEG compression shifts colours a little; the grey of 128 still
  // fails.
  return p[0] > 190 && p[1] < 70 && p[2] < 70;
}

}  // namespace glimmerdeck::testkit
