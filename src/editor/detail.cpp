// Detail and effect stages: clarity and texture, dehaze, unsharp mask, noise
// reduction (each against one blurred copy) and film grain.
#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "editor/pixel_pass.h"
#include "editor/stages.h"
#include "imaging/blur.h"
#include "util/numeric.h"

namespace glimmerdeck::editor {

namespace {

// fn(pixel, blurred colour) for every pixel of `img` against its blur of
// σ; the pixels are updated in place as their blurred rows arrive.
template <class Fn>
void blend_with_blur(Image& img, float sigma, Fn&& fn) {
  imaging::gaussian_blur_rows(img, sigma, [&](std::uint32_t y, const std::uint8_t* q) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < img.width; ++x) fn(row + static_cast<std::size_t>(x) * 4, q + static_cast<std::size_t>(x) * 3);
  });
}

}  // namespace

void apply_clarity_texture(Image& img, float clarity, float texture) {
  if (std::fabs(clarity) > 0.001f) {
    blend_with_blur(img, 8.0f, [&](std::uint8_t* p, const std::uint8_t* q) {
      for (int c = 0; c < 3; ++c) {
        // Luma from the pixel as it stands, earlier channels already updated.
        const float l = 0.2126f * static_cast<float>(p[0]) + 0.7152f * static_cast<float>(p[1]) +
                        0.0722f * static_cast<float>(p[2]);
        const float w = 1.0f - std::fabs(l - 128.0f) / 128.0f;
        const float v = static_cast<float>(p[c]);
        p[c] = trunc_level(v + (v - static_cast<float>(q[c])) * clarity * w * 1.2f);
      }
    });
  }
  // A negative texture hands a negative amount to the unsharp mask, which
  // clamps it to 0: no change.
  if (std::fabs(texture) > 0.001f) apply_unsharp_mask(img, 0.6f * texture, 0.8f);
}

void apply_dehaze(Image& img, float amount) {
  const float x = std::clamp(amount, -1.0f, 1.0f);
  blend_with_blur(img, 16.0f, [&](std::uint8_t* p, const std::uint8_t* q) {
    const float r = p[0], g = p[1], b = p[2];
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float s = mx > 0.0f ? (mx - mn) / std::fmax(mx, 0.001f) : 0.0f;
    const float u = std::clamp(1.0f - s, 0.0f, 1.0f);
    const float v[3] = {r, g, b};
    for (int c = 0; c < 3; ++c)
      p[c] = trunc_level(v[c] + (v[c] - static_cast<float>(q[c])) * x * u * 1.4f + 6.0f * x * u);
  });
}

void apply_unsharp_mask(Image& img, float amount, float sigma) {
  const float a = std::clamp(amount, 0.0f, 2.0f);
  blend_with_blur(img, sigma, [&](std::uint8_t* p, const std::uint8_t* q) {
    for (int c = 0; c < 3; ++c) {
      const float v = p[c];
      p[c] = trunc_level(v + (v - static_cast<float>(q[c])) * a);
    }
  });
}

void apply_noise_reduction(Image& img, float nl, float nc) {
  const float sigma = std::fmax(2.5f * std::fmax(nl, nc), 0.3f);
  const float kc = std::clamp(nc, 0.0f, 1.0f), kl = std::clamp(nl, 0.0f, 1.0f);
  blend_with_blur(img, sigma, [&](std::uint8_t* p, const std::uint8_t* q) {
    const float r = p[0], g = p[1], b = p[2];
    const float rb = q[0], gb = q[1], bb = q[2];
    const float y = 0.299f * r + 0.587f * g + 0.114f * b;
    const float yb = 0.299f * rb + 0.587f * gb + 0.114f * bb;
    const float dr = r - y, db = b - y;
    const float dr2 = dr + ((rb - yb) - dr) * kc;
    const float db2 = db + ((bb - yb) - db) * kc;
    const float y2 = y + (yb - y) * kl * 0.6f;
    p[0] = trunc_level(y2 + dr2);
    p[2] = trunc_level(y2 + db2);
    p[1] = trunc_level(y2 - (0.299f * dr2 + 0.114f * db2) / 0.587f);
  });
}

namespace {

// xoshiro256++ with the renderer's fixed start state.
struct Xoshiro256pp {
  std::uint64_t s[4] = {0xb2a0e810d508e9c8ull, 0x46b0b0c1cf10a01dull, 0xc15f8bf01e072c50ull, 0x2df7792d35acf54aull};
  std::uint64_t next() {
    const std::uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
  // The top 23 bits as a float in [0, 1).
  float unit() { return std::bit_cast<float>(static_cast<std::uint32_t>(0x3F800000u | (next() >> 41))) - 1.0f; }
};

}  // namespace

RowPass grain_rows(const Image& img, float amount, float size) {
  const std::uint32_t cell = size > 1.0f ? 5u : util::saturate_cast<std::uint32_t>(4.0f * std::fmax(size, 0.0f) + 1.0f);
  const float m = 35.0f * std::clamp(amount, 0.0f, 1.0f);
  // One draw per cell, cells in row-of-cells order, the last cell of a row
  // or column cut at the image's edge.
  const std::size_t cols = (static_cast<std::size_t>(img.width) + cell - 1) / cell;
  const std::size_t rows = (static_cast<std::size_t>(img.height) + cell - 1) / cell;
  auto noise = std::make_shared<std::vector<float>>(cols * rows);
  Xoshiro256pp rng;
  for (float& n : *noise) n = (2.0f * rng.unit() - 1.0f) * m;
  return [noise, cell, cols](Image& img, std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* row = img.row(y);
      const float* cells = noise->data() + static_cast<std::size_t>(y / cell) * cols;
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const float n = cells[x / cell];
        for (int c = 0; c < 3; ++c) {
          std::uint8_t& v = row[static_cast<std::size_t>(x) * 4 + c];
          v = trunc_level(static_cast<float>(v) + n);
        }
      }
    }
  };
}

void apply_grain(Image& img, float amount, float size) {
  const RowPass pass = grain_rows(img, amount, size);
  run_row_passes(img, std::span<const RowPass>(&pass, 1));
}

}  // namespace glimmerdeck::editor
