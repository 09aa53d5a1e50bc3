#pragma once
// Photos for the face fixtures: the detector "det_two.onnx" always answers a
// left face (0.1..0.4 × 0.1..0.5) and a right face (0.6..0.9 × 0.1..0.5), and
// "emb_mean.onnx" answers a crop's mean colour, so the colours painted there
// are the faces' identities.
#include <array>
#include <cstdint>
#include <filesystem>

#include "imaging/encode.h"
#include "imaging/image.h"

namespace glimmerdeck::testkit {

using Rgb = std::array<std::uint8_t, 3>;

inline std::filesystem::path two_face_photo(const std::filesystem::path& file, Rgb left, Rgb right,
                                            std::uint32_t width = 320, std::uint32_t height = 240) {
  imaging::Image img{width, height, 3, {}};
  img.pixels.assign(img.stride() * height, 128);
  auto paint = [&](double x0, double x1, Rgb c) {
    for (auto y = static_cast<std::uint32_t>(0.05 * height); y < static_cast<std::uint32_t>(0.55 * height); ++y) {
      for (auto x = static_cast<std::uint32_t>(x0 * width); x < static_cast<std::uint32_t>(x1 * width); ++x) {
        for (int k = 0; k < 3; ++k) img.row(y)[x * 3 + k] = c[static_cast<std::size_t>(k)];
      }
    }
  };
  paint(0.05, 0.45, left);
  paint(0.55, 0.95, right);
  imaging::write_image_file(file, img);
  return file;
}

}  // namespace glimmerdeck::testkit
