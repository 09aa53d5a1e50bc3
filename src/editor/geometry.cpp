// Geometric stages: lens distortion, chromatic aberration, crop, straighten,
// quarter turns, flips, the perspective warp and their bilinear sampler.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "editor/pixel_pass.h"
#include "editor/stages.h"
#include "imaging/buffer.h"
#include "imaging/orientation.h"
#include "util/numeric.h"

namespace glimmerdeck::editor {

namespace {

// Makes a zeroed image of the same size but with four channels whatever the source has, because
// put() writes four bytes per pixel.
Image blank_like(const Image& img) {
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.channels = 4;
  // The cast comes first so that the product is computed in size_t and not wrapped at 32 bits.
  out.pixels = imaging::zeroed_buffer<std::uint8_t>(static_cast<std::size_t>(img.width) * img.height * 4);
  return out;
}

inline void put(Image& img, std::uint32_t x, std::uint32_t y, Rgba p) {
  std::uint8_t* q = img.row(y) + static_cast<std::size_t>(x) * 4;
  q[0] = p.r;
  q[1] = p.g;
  q[2] = p.b;
  q[3] = p.a;
}

// Each output pixel takes the sample `fn` gives for it.
template <class Fn>
Image remap(const Image& img, Fn&& fn) {
  // The result needs its own buffer: fn may read any source pixel, and writing in place would feed
  // it pixels that were already changed.
  Image out = blank_like(img);
  for_each_row(img.height, [&](std::uint32_t y) {
    // fn gets the position twice, as floats for the mapping and as integers for reading the same
    // source pixel exactly.
    for (std::uint32_t x = 0; x < img.width; ++x) put(out, x, y, fn(static_cast<float>(x), static_cast<float>(y), x, y));
  });
  return out;
}

}  // namespace

// Blends the four pixels around (x, y), reading four channels per pixel. Positions whose floor
// lies outside the image give a default Rgba, so -0.5 is outside. At width 4, x = 3.5 is still
// inside and x = 4 is not.
Rgba sample_bilinear(const Image& img, float x, float y) {
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  // A plain cast of a float beyond the int32_t range is undefined, and a warp can produce very
  // large coordinates.
  const std::int32_t x0 = util::saturate_cast<std::int32_t>(fx0);
  const std::int32_t y0 = util::saturate_cast<std::int32_t>(fy0);
  // The negative tests must precede the unsigned casts. An empty image also leaves here, which
  // keeps width - 1 and height - 1 below from wrapping.
  if (x0 < 0 || y0 < 0 || static_cast<std::uint32_t>(x0) >= img.width || static_cast<std::uint32_t>(y0) >= img.height)
    return {};
  // On the last column or row the neighbour is the pixel itself, so the edge is repeated and not
  // read past.
  const std::uint32_t x1 = std::min<std::uint32_t>(static_cast<std::uint32_t>(x0) + 1, img.width - 1);
  const std::uint32_t y1 = std::min<std::uint32_t>(static_cast<std::uint32_t>(y0) + 1, img.height - 1);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  const std::uint8_t* p00 = img.row(y0) + static_cast<std::size_t>(x0) * 4;
  const std::uint8_t* p10 = img.row(y0) + static_cast<std::size_t>(x1) * 4;
  const std::uint8_t* p01 = img.row(y1) + static_cast<std::size_t>(x0) * 4;
  const std::uint8_t* p11 = img.row(y1) + static_cast<std::size_t>(x1) * 4;
  std::uint8_t v[4];
  for (int c = 0; c < 4; ++c) {
    // The weights add up to 1. With fx = 0.25 and fy = 0.5 they are 0.375, 0.125, 0.375 and 0.125.
    // Alpha is blended like the colours, without premultiplying.
    const float s = static_cast<float>(p00[c]) * (1.0f - fx) * (1.0f - fy) + static_cast<float>(p10[c]) * fx * (1.0f - fy) +
                    static_cast<float>(p01[c]) * (1.0f - fx) * fy + static_cast<float>(p11[c]) * fx * fy;
    v[c] = trunc_level(s);
  }
  return {v[0], v[1], v[2], v[3]};
}

// Works backwards from output to source, with distances scaled so that the corner at (0, 0) is 1
// from the centre. In an 80x60 image r is 50; with k = 0.1 that corner gets f = 1.1 and samples
// (-4, -3), which is outside.
Image apply_lens_distortion(const Image& img, float k) {
  const float cx = static_cast<float>(img.width) / 2.0f, cy = static_cast<float>(img.height) / 2.0f;
  const float r = std::sqrt(cx * cx + cy * cy);
  return remap(img, [&](float x, float y, std::uint32_t, std::uint32_t) {
    const float nx = (x - cx) / r, ny = (y - cy) / r;
    const float f = 1.0f + k * (nx * nx + ny * ny);
    return sample_bilinear(img, nx * f * r + cx, ny * f * r + cy);
  });
}

// Scales red and blue about the centre in opposite directions and keeps green and alpha from the
// source pixel. With amount 1, a pixel 400 to the right of the centre takes red from 398 and blue
// from 402.
Image apply_chromatic_aberration(const Image& img, float amount) {
  const float s = amount * 0.005f;
  const float cx = static_cast<float>(img.width) / 2.0f, cy = static_cast<float>(img.height) / 2.0f;
  return remap(img, [&](float x, float y, std::uint32_t ix, std::uint32_t iy) {
    const Rgba red = sample_bilinear(img, cx + (x - cx) * (1.0f - s), cy + (y - cy) * (1.0f - s));
    const Rgba blue = sample_bilinear(img, cx + (x - cx) * (1.0f + s), cy + (y - cy) * (1.0f + s));
    const std::uint8_t* p = img.row(iy) + static_cast<std::size_t>(ix) * 4;
    return Rgba{red.r, p[1], blue.b, p[3]};
  });
}

// Fits the rectangle to the image instead of failing. For a width of 100, x = 150 and w = 50
// become x = 99 and a width of 1.
Image apply_crop(const Image& img, const Crop& crop) {
  const std::uint32_t w = img.width, h = img.height;
  // The zero test keeps w - 1 and h - 1 from wrapping to the largest uint32_t.
  const std::uint32_t x = (w == 0 || h == 0) ? 0 : std::min(crop.x, w - 1);
  const std::uint32_t y = (w == 0 || h == 0) ? 0 : std::min(crop.y, h - 1);
  std::uint32_t cw = std::min(w - x, crop.w), chh = std::min(h - y, crop.h);
  if (w == 0 || h == 0) return img;  // the empty image has nothing to cut
  // A requested size of zero still yields one pixel, so a non-empty image never crops to an empty
  // one.
  if (cw == 0) cw = 1;
  if (chh == 0) chh = 1;
  Image out;
  out.width = cw;
  out.height = chh;
  // Unlike the remapping stages, cropping copies whole bytes and keeps the source's channel count.
  out.channels = img.channels;
  out.pixels = imaging::zeroed_buffer<std::uint8_t>(out.stride() * chh);
  for_each_row(chh, [&](std::uint32_t r) {
    std::memcpy(out.row(r), img.row(y + r) + static_cast<std::size_t>(x) * img.channels, out.stride());
  });
  return out;
}

// Rotates each output offset back into the source. With y growing downward, a positive angle turns
// the picture clockwise. The size is kept, so corners may be cut off and uncovered areas get the
// default Rgba.
Image apply_straighten(const Image& img, float degrees) {
  const float theta = degrees * 0.017453292f;
  const float c = std::cos(theta), s = std::sin(theta);
  const float cx = static_cast<float>(img.width) / 2.0f, cy = static_cast<float>(img.height) / 2.0f;
  return remap(img, [&](float x, float y, std::uint32_t, std::uint32_t) {
    const float dx = x - cx, dy = y - cy;
    return sample_bilinear(img, c * dx + s * dy + cx, c * dy - s * dx + cy);
  });
}

// Only exactly 90, 180 and 270 turn the image; any other value, such as -90 or 450, returns it
// unchanged.
Image apply_rotation(const Image& img, std::int32_t degrees) {
  if (degrees == 90) return imaging::rotate_cw(img, 1);
  if (degrees == 180) return imaging::rotate_cw(img, 2);
  if (degrees == 270) return imaging::rotate_cw(img, 3);
  return img;
}

// Finds the eight coefficients that map output corners to the given source points, which are
// fractions of w and h. The ninth is fixed at 1. Points at the image's own corners give the
// identity 1, 0, 0, 0, 1, 0, 0, 0.
std::array<float, 8> solve_homography(const PerspectivePoints& p, float w, float h) {
  const std::array<std::array<float, 2>, 4> dst{{{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}}};
  const std::array<Pair, 4> src{{{p.tl[0] * w, p.tl[1] * h},
                                 {p.tr[0] * w, p.tr[1] * h},
                                 {p.br[0] * w, p.br[1] * h},
                                 {p.bl[0] * w, p.bl[1] * h}}};
  float a[8][8];
  float rhs[8];
  for (int i = 0; i < 4; ++i) {
    const float x = dst[i][0], y = dst[i][1], u = src[i][0], v = src[i][1];
    // Each corner gives two equations: u * (m6*x + m7*y + 1) = m0*x + m1*y + m2 with the unknowns
    // moved to one side, and the same for v with m3 to m5.
    const float r0[8] = {x, y, 1.0f, 0.0f, 0.0f, 0.0f, -u * x, -u * y};
    const float r1[8] = {0.0f, 0.0f, 0.0f, x, y, 1.0f, -v * x, -v * y};
    std::memcpy(a[2 * i], r0, sizeof r0);
    std::memcpy(a[2 * i + 1], r1, sizeof r1);
    rhs[2 * i] = u;
    rhs[2 * i + 1] = v;
  }
  for (int k = 0; k < 8; ++k) {
    // Row exchange is needed even for ordinary input: the corner (0, 0) puts a zero in a[0][0].
    int pivot = k;
    for (int r = k + 1; r < 8; ++r)
      if (std::fabs(a[r][k]) > std::fabs(a[pivot][k])) pivot = r;
    if (pivot != k) {
      std::swap(a[pivot], a[k]);
      std::swap(rhs[pivot], rhs[k]);
    }
    // No usable pivot means the points don't determine this unknown; eliminating would divide by
    // almost zero.
    if (std::fabs(a[k][k]) < 1e-9f) continue;
    for (int r = k + 1; r < 8; ++r) {
      const float factor = a[r][k] / a[k][k];
      for (int c = k; c < 8; ++c) a[r][c] -= factor * a[k][c];
      rhs[r] -= factor * rhs[k];
    }
  }
  std::array<float, 8> sol{};
  // Runs from the last unknown upward, since row k needs the solutions after it.
  for (int k = 7; k >= 0; --k) {
    float s = rhs[k];
    for (int j = k + 1; j < 8; ++j) s -= a[k][j] * sol[j];
    // Stands in for the pivots skipped above, so the division is never by zero.
    const float q = std::fabs(a[k][k]) >= 1e-9f ? a[k][k] : 1e-9f;
    sol[k] = s / q;
  }
  return sol;
}

Image warp_perspective(const Image& img, const PerspectivePoints& points) {
  const auto m = solve_homography(points, static_cast<float>(img.width), static_cast<float>(img.height));
  return remap(img, [&](float x, float y, std::uint32_t, std::uint32_t) {
    // The division by den creates the perspective. At (0, 0) den is 1 and the sample lands on
    // (m[2], m[5]), the top-left source point.
    const float den = m[6] * x + m[7] * y + 1.0f;
    const float u = (m[0] * x + m[1] * y + m[2]) / den;
    const float v = (m[3] * x + m[4] * y + m[5]) / den;
    return sample_bilinear(img, u, v);
  });
}

// Measures img once and returns a pass with those numbers captured by value. The pass must run on
// an image of the same size, or the centre and radii won't fit.
RowPass vignette_rows(const Image& img, float amount, float feather) {
  const float cx = static_cast<float>(img.width) / 2.0f, cy = static_cast<float>(img.height) / 2.0f;
  const float d = std::sqrt(cx * cx + cy * cy);
  // The falloff starts at 0.5 of the corner distance for feather 0 and at 0.9 for feather 1. It
  // stays below d, so d - inner is positive for a non-empty image.
  const float inner = (std::clamp(feather, 0.0f, 1.0f) * 0.4f + 0.5f) * d;
  return [cx, cy, d, inner, amount](Image& img, std::uint32_t y0, std::uint32_t y1) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      std::uint8_t* row = img.row(y);
      const float dy = static_cast<float>(y) - cy;
      for (std::uint32_t x = 0; x < img.width; ++x) {
        const float dx = static_cast<float>(x) - cx;
        const float t = std::clamp((std::sqrt(dx * dx + dy * dy) - inner) / (d - inner), 0.0f, 1.0f);
        // Negative amounts darken and positive ones brighten: halfway through the falloff, amount
        // -0.5 gives 0.75. Alpha is left alone.
        const float factor = std::clamp(t * amount + 1.0f, 0.0f, 2.0f);
        std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
        for (int c = 0; c < 3; ++c) p[c] = trunc_level(static_cast<float>(p[c]) * factor);
      }
    }
  };
}

void apply_vignette(Image& img, float amount, float feather) {
  // The span only borrows this local pass, so it must stay alive during the call.
  const RowPass pass = vignette_rows(img, amount, feather);
  run_row_passes(img, std::span<const RowPass>(&pass, 1));
}

}  // namespace glimmerdeck::editor
