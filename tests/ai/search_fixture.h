#pragma once
// A models folder for the search and tagging tests: fixture models linked
// under the names the analyses look for, plus image files made here.
#include <filesystem>
#include <string>

#include "ai_fixture.h"
#include "imaging/encode.h"
#include "imaging/image.h"
#include "support/oriented_photo.h"

namespace glimmerdeck::testkit {

class ModelsDir {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  // Links fixture `fixture` as `name` (replacing an earlier link).
  void link(const std::string& fixture, const std::string& name) {
    std::filesystem::remove(dir_.path() / name);
    std::filesystem::create_symlink(fixture_model(fixture), dir_.path() / name);
  }
  void clip() {
    link("clip_image.onnx", "clip_image.onnx");
    link("clip_text.onnx", "clip_text.onnx");
    std::filesystem::copy_file(std::filesystem::path(GD_SOURCE_DIR) / "tests/fixtures/ai/clip_tokenizer.json",
                               dir_.path() / "clip_tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
  }

 private:
  TempDir dir_;
};

// A plain RGB image file of one colour.
inline std::filesystem::path solid_image(const std::filesystem::path& dir, const std::string& name, std::uint32_t w,
                                         std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  const auto path = dir / name;
  imaging::write_image_file(path, img);
  return path;
}

// A phone portrait shown 480 × 640 whose upright top half is red and bottom
// half blue, stored sideways (640 × 480, left half red) as a JPEG with EXIF
// orientation 6. Seen sideways its top half is half red, half blue. At 640
// pixels it fills the detector's letterbox without being scaled.
inline std::filesystem::path write_red_top_portrait(const std::filesystem::path& file) {
  imaging::Image img{640, 480, 3, {}};
  img.pixels.resize(img.stride() * img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      std::uint8_t* p = img.row(y) + 3 * x;
      const bool red = x < 320;  // upright y = stored x
      p[0] = red ? 255 : 0;
      p[1] = 0;
      p[2] = red ? 0 : 255;
    }
  }
  write_jpeg_with_orientation(file, img, 6);
  return file;
}

}  // namespace glimmerdeck::testkit
