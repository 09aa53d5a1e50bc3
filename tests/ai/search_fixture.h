#pragma once
// A models folder for the search and tagging tests: fixture models linked
// under the names the analyses look for, plus image files made here.
#include <filesystem>
#include <string>

#include "ai_fixture.h"
#include "imaging/encode.h"
#include "imaging/image.h"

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

}  // namespace glimmerdeck::testkit
