/*
 * Turns a watermark spec into a pixel rectangle and a colour, then mixes that colour into the
 * image in place. apply_watermark drives the rest: it converts to RGBA, asks watermark_box for the
 * area and watermark_color for the colour, then blends row by row. Bad input is absorbed, not
 * reported: odd colour text falls back to 255 or white, and an unknown position to the bottom
 * right.
 */
#include "print/watermark.h"

#include <cmath>

#include "imaging/resize.h"
#include "util/numeric.h"

namespace glimmerdeck::print {
namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either digit failing makes the whole byte 255: "1g" is 255, not 16. A plus counts in the first
// place alone, so "+a" is 10 while "a+" is 255.
std::uint8_t hex_pair(unsigned char a, unsigned char b) {
  int lo = hex_digit(b);
  if (lo < 0) return 255;
  if (a == '+') return static_cast<std::uint8_t>(lo);
  int hi = hex_digit(a);
  if (hi < 0) return 255;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

// 32-bit float result truncated toward zero, saturated to the u32 range.
std::uint32_t trunc_u32(float v) { return util::saturate_cast<std::uint32_t>(v); }

// The larger of two floats; a NaN operand yields the other one.
float larger(float a, float b) { return std::fmax(a, b); }

}  // namespace

Rgb watermark_color(std::optional<std::string_view> color) {
  std::string_view c = color.value_or("#ffffff");
  while (!c.empty() && c.front() == '#') c.remove_prefix(1);
  if (c.size() != 6) return {};
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(c[i]); };
  return {hex_pair(u(0), u(1)), hex_pair(u(2), u(3)), hex_pair(u(4), u(5))};
}

std::optional<WatermarkBox> watermark_box(std::uint32_t w, std::uint32_t h, const WatermarkSpec& spec) {
  const float fw = static_cast<float>(w);
  const float fh = static_cast<float>(h);
  const std::uint32_t m = trunc_u32(static_cast<float>(std::min(w, h)) * 0.02f);
  // A fraction of the width, with an 80-pixel floor that also catches a negative or NaN size. For
  // 1000 × 520 and an empty spec, m is 10, bw 300 and bh 31, giving columns 690 to 990 and rows
  // 479 to 510.
  const std::uint32_t bw = trunc_u32(larger(spec.size_pct.value_or(0.3f) * fw, 80.0f));
  const std::uint32_t bh = trunc_u32(larger(fh * 0.06f, 28.0f));
  const std::string pos = spec.position.value_or("br");
  // Fit tests in 64 bits: m + bw may pass the u32 range.
  const std::uint64_t W = w, H = h, M = m, BW = bw, BH = bh;
  std::uint64_t x0 = 0, y0 = 0;
  if (pos == "tl") {
    x0 = M;
    y0 = M;
  } else if (pos == "tr") {
    // The subtraction below is unsigned and would wrap without this test. Height needs none here,
    // since y0 starts at the top and y1 is clipped later.
    if (M + BW > W) return std::nullopt;
    x0 = W - M - BW;
    y0 = M;
  } else if (pos == "bl") {
    if (M + BH > H) return std::nullopt;
    x0 = M;
    y0 = H - M - BH;
  } else if (pos == "center") {
    if (BW > W || BH > H) return std::nullopt;
    x0 = (W - BW) / 2;
    y0 = (H - BH) / 2;
  } else {
    if (M + BW > W || M + BH > H) return std::nullopt;
    x0 = W - M - BW;
    y0 = H - M - BH;
  }
  const std::uint64_t x1 = std::min(W, x0 + BW);
  const std::uint64_t y1 = std::min(H, y0 + BH);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  return WatermarkBox{static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x1),
                      static_cast<std::uint32_t>(y1)};
}

imaging::Image apply_watermark(imaging::Image img, const WatermarkSpec& spec) {
  img = imaging::to_rgba(std::move(img));
  const auto box = watermark_box(img.width, img.height, spec);
  if (!box) return img;
  const Rgb k = watermark_color(spec.color ? std::optional<std::string_view>(*spec.color) : std::nullopt);
  const float o = spec.opacity.value_or(0.5f);
  // fmax drops a NaN, so a NaN opacity becomes 0 and leaves the colours as they were.
  const float clamped = std::fmin(1.0f, std::fmax(0.0f, o));
  const std::uint8_t q = util::saturate_cast<std::uint8_t>(clamped * 255.0f);
  // Opacity moves in steps of 1/255: 0.5 becomes 127/255. White over a channel of 100 then gives
  // 100 × 128/255 + 127, about 177.2, stored as 177.
  const float alpha = static_cast<float>(q) / 255.0f;
  const float inv = 1.0f - alpha;
  const float ka[3] = {static_cast<float>(k.r) * alpha, static_cast<float>(k.g) * alpha,
                       static_cast<float>(k.b) * alpha};
  for (std::uint32_t y = box->y0; y < box->y1; ++y) {
    std::uint8_t* p = img.row(y) + static_cast<std::size_t>(box->x0) * 4;
    for (std::uint32_t x = box->x0; x < box->x1; ++x, p += 4) {
      for (int c = 0; c < 3; ++c) {
        const float v = static_cast<float>(p[c]) * inv + ka[c];
        p[c] = util::saturate_cast<std::uint8_t>(std::fmin(255.0f, std::fmax(0.0f, v)));
      }
    }
  }
  return img;
}

}  // namespace glimmerdeck::print
