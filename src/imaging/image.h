#pragma once
// The shared image buffer: 8-bit interleaved pixels, row-major, no padding.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace glimmerdeck::imaging {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 3;  // 3 = RGB, 4 = RGBA
  std::vector<std::uint8_t> pixels;

  std::size_t stride() const { return static_cast<std::size_t>(width) * channels; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * stride(); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * stride(); }
};

}  // namespace glimmerdeck::imaging
