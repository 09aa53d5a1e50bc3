#pragma once
// The export watermark: a translucent one-colour box blended over a corner or
// the centre of an image, sized in proportion to it. Pure image operation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/image.h"

namespace glimmerdeck::print {

struct WatermarkSpec {
  std::optional<std::string> text;  // carried, never drawn
  std::optional<std::string> position;
  std::optional<float> opacity;
  std::optional<float> size_pct;
  std::optional<std::string> color;
};

struct Rgb {
  std::uint8_t r = 255, g = 255, b = 255;
  bool operator==(const Rgb&) const = default;
};

// The box colour: leading '#' removed; six bytes give red, green, blue (each
// pair two hex digits or '+' and one digit, else 255); any other length is white.
Rgb watermark_color(std::optional<std::string_view> color);

struct WatermarkBox {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // columns [x0, x1), rows [y0, y1)
  bool operator==(const WatermarkBox&) const = default;
};

// The covered area for a w × h image, or none when nothing is drawn.
std::optional<WatermarkBox> watermark_box(std::uint32_t w, std::uint32_t h, const WatermarkSpec& spec);

// Converts to 8-bit RGBA (always) and blends the box in.
imaging::Image apply_watermark(imaging::Image img, const WatermarkSpec& spec);

}  // namespace glimmerdeck::print
