#include "imaging/grey.h"

#include <cmath>

namespace glimmerdeck::imaging {
namespace {

// The Y row of the sRGB RGB-to-XYZ matrix derived from the primaries
// R (0.64, 0.33), G (0.30, 0.60), B (0.15, 0.06) and the D65 white
// (0.31272, 0.32903), not the four-place 0.2126/0.7152/0.0722: the rounded
// weights flip the grey level of about one colour in 280, and with it the
// perceptual-hash bits built on it.
constexpr float kLumaR = 0.21264781f;
constexpr float kLumaG = 0.71517915f;
constexpr float kLumaB = 0.07217304f;

}  // namespace

std::uint8_t grey_of(const std::uint8_t* px, std::uint8_t channels) {
  if (channels < 3) return px[0];
  // Gamma-encoded samples scaled to 0..1, no linearisation.
  const float r = static_cast<float>(px[0]) / 255.0f;
  const float g = static_cast<float>(px[1]) / 255.0f;
  const float b = static_cast<float>(px[2]) / 255.0f;
  const float y = 255.0f * (kLumaR * r + kLumaG * g + kLumaB * b);
  const float rounded = std::round(y);
  if (!(rounded > 0.0f)) return 0;
  return rounded >= 255.0f ? 255 : static_cast<std::uint8_t>(rounded);
}

std::vector<std::uint8_t> to_grey(const Image& image) {
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  std::vector<std::uint8_t> out(count);
  const std::uint8_t* px = image.pixels.data();
  for (std::size_t i = 0; i < count; ++i, px += image.channels) out[i] = grey_of(px, image.channels);
  return out;
}

}  // namespace glimmerdeck::imaging
