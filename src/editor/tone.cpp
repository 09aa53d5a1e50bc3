// The tone stage: sliders, white balance, saturation and vibrance per pixel,
// then the curve and levels tables.
#include <algorithm>
#include <cmath>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "editor/pixel_pass.h"
#include "editor/stages.h"

namespace glimmerdeck::editor {

void sort_curve_points(std::vector<CurvePoint>& points) {
  // Stable, so points with equal x keep their given order (the curve steps there).
  std::stable_sort(points.begin(), points.end(), [](const CurvePoint& a, const CurvePoint& b) { return a.x < b.x; });
}

// Builds a cubic Hermite curve through the points and samples it at the 256 levels. Where the
// points do not reach x = 0 or x = 1, the nearest y is carried out flat to the end. An empty list
// would break front() and back(), so callers check the size first, as curve_table does.
Lut build_curve_lut(std::vector<CurvePoint> pts) {
  sort_curve_points(pts);
  if (pts.front().x > 0.0f) pts.insert(pts.begin(), CurvePoint{0.0f, pts.front().y});
  if (pts.back().x < 1.0f) pts.push_back(CurvePoint{1.0f, pts.back().y});
  const std::size_t n = pts.size();
  std::vector<float> m(n);
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t lo = j == 0 ? 0 : j - 1, hi = std::min(j + 1, n - 1);
    const float dx = pts[hi].x - pts[lo].x;
    // The slope at a point comes from its two neighbours, one-sided at the ends, and is 0 if they
    // share an x. For (0, 0), (0.5, 0.7), (1, 1) the slopes are 1.4, 1 and 0.6.
    m[j] = dx > 0.0f ? (pts[hi].y - pts[lo].y) / dx : 0.0f;
  }
  Lut lut{};
  for (int k = 0; k < 256; ++k) {
    const float t = static_cast<float>(k) / 255.0f;
    // Falls back to the last point if none reaches t; e2 then equals e and the width is 0, so its
    // y is used.
    std::size_t e = n - 1;
    for (std::size_t l = 1; l < n; ++l) {
      if (pts[l].x >= t) {
        e = l - 1;
        break;
      }
    }
    const std::size_t e2 = std::min(e + 1, n - 1);
    const float d = pts[e2].x - pts[e].x;
    float value;
    if (!(d > 0.0f)) {
      value = pts[e].y;
    } else {
      const float u = std::clamp((t - pts[e].x) / d, 0.0f, 1.0f);
      const float u2 = u * u, u3 = u2 * u;
      // Halfway between (0, 0) and (0.5, 0.7) with the slopes above, this gives 0.0875 + 0.35 -
      // 0.0625 = 0.375. The curve can overshoot its points, hence the clamp before storing.
      value = pts[e].y * (2.0f * u3 - 3.0f * u2 + 1.0f) + d * m[e] * (u3 - 2.0f * u2 + u) +
              pts[e2].y * (3.0f * u2 - 2.0f * u3) + d * m[e2] * (u3 - u2);
    }
    lut[k] = trunc_level(std::clamp(std::clamp(value, 0.0f, 1.0f) * 255.0f, 0.0f, 255.0f));
  }
  return lut;
}

std::optional<Lut> levels_lut(std::uint8_t ib, float gamma, std::uint8_t iw, std::uint8_t ob, std::uint8_t ow) {
  // Lifts white to at least black + 1: black 200 with white 100 gives 201. Black 255 has no level
  // above it, and the max() calls on the ranges cover that case.
  auto effective_white = [](std::uint8_t black, std::uint8_t white) {
    const std::uint8_t next = static_cast<std::uint8_t>(black + 1);  // 255 + 1 wraps to 0
    const std::uint8_t v = std::max(white, next);
    return v == 0 ? 255 : static_cast<int>(v);
  };
  const int iw2 = effective_white(ib, iw), ow2 = effective_white(ob, ow);
  const float g = std::fmax(gamma, 0.01f);
  if (ib == 0 && iw2 == 255 && ob == 0 && std::fabs(g - 1.0f) < 0.001f && ow2 == 255) return std::nullopt;
  const int range_in = std::max(iw2 - ib, 1), range_out = std::max(ow2 - ob, 0);
  Lut lut{};
  for (int v = 0; v < 256; ++v) {
    const float x = std::clamp(static_cast<float>(v - ib) / static_cast<float>(range_in), 0.0f, 1.0f);
    // With input black 55, white 255, gamma 2 and full output range, level 105 gives x = 0.25, its
    // square root 0.5, and 127.5 before storing.
    lut[v] = trunc_level(std::clamp(static_cast<float>(ob) + static_cast<float>(range_out) * std::pow(x, 1.0f / g),
                                    0.0f, 255.0f));
  }
  return lut;
}

namespace {

struct ToneTables {
  float e = 1;
  std::optional<Lut> tone, red, green, blue, levels;
};

// Fewer than two points means no curve, which also keeps build_curve_lut's precondition.
std::optional<Lut> curve_table(const std::optional<std::vector<CurvePoint>>& c) {
  if (!c || c->size() < 2) return std::nullopt;
  return build_curve_lut(*c);
}

inline std::uint8_t round_unit(float x) {
  // Nearest level, halves away from zero; NaN stores 0.
  const float v = std::clamp(x, 0.0f, 1.0f) * 255.0f;
  if (!(v > 0.0f)) return 0;
  return static_cast<std::uint8_t>(std::round(v));
}

void tone_pixel(std::uint8_t* p, const EditParams& s, const ToneTables& t) {
  constexpr float kEps = 1e-4f;
  float r = static_cast<float>(p[0]) / 255.0f, g = static_cast<float>(p[1]) / 255.0f,
        b = static_cast<float>(p[2]) / 255.0f;
  r *= t.e;
  g *= t.e;
  b *= t.e;
  if (std::fabs(s.contrast) > kEps) {
    r = (r - 0.5f) * (1.0f + s.contrast) + 0.5f;
    g = (g - 0.5f) * (1.0f + s.contrast) + 0.5f;
    b = (b - 0.5f) * (1.0f + s.contrast) + 0.5f;
  }
  // Measured once, after exposure and contrast, so the four tonal sliders weigh a pixel by the
  // same brightness even as each rescales it. At l = 0.75, highlights 0.5 multiplies by 1 + 0.5 *
  // 0.5 = 1.25, while shadows does nothing.
  const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  auto scale = [&](float f) {
    r *= f;
    g *= f;
    b *= f;
  };
  if (std::fabs(s.highlights) > kEps) scale(1.0f + s.highlights * std::fmax(2.0f * (l - 0.5f), 0.0f));
  if (std::fabs(s.shadows) > kEps) scale(1.0f + s.shadows * std::fmax(2.0f * (0.5f - l), 0.0f));
  if (std::fabs(s.whites) > kEps) scale(1.0f + 0.5f * s.whites * std::clamp(4.0f * (l - 0.75f), 0.0f, 1.0f));
  if (std::fabs(s.blacks) > kEps) scale(1.0f + 0.5f * s.blacks * std::clamp(4.0f * (0.25f - l), 0.0f, 1.0f));
  if (std::fabs(s.temperature) > kEps) {
    r += 0.1f * s.temperature;
    b -= 0.1f * s.temperature;
  }
  if (std::fabs(s.tint) > kEps) {
    // Green moves by twice what red and blue move the other way, so the sum of the channels stays
    // the same.
    g += 0.08f * s.tint;
    r -= 0.04f * s.tint;
    b -= 0.04f * s.tint;
  }
  // Magnitudes are added so that opposite saturation and vibrance values cannot cancel out and
  // skip the step.
  if (std::fabs(s.saturation) + std::fabs(s.vibrance) > kEps) {
    const float l2 = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float sig = mx > 0.0f ? (mx - mn) / std::fmax(mx, 1e-4f) : 0.0f;
    // Vibrance acts less on colours already strong: 0.5 adds 0.4 to the factor at sig 0.2 but only
    // 0.1 at sig 0.8.
    const float factor = 1.0f + s.saturation + s.vibrance * (1.0f - sig);
    r = (r - l2) * factor + l2;
    g = (g - l2) * factor + l2;
    b = (b - l2) * factor + l2;
  }
  std::uint8_t o[3] = {round_unit(r), round_unit(g), round_unit(b)};
  // Order matters: the shared curve, then the channel curves, then levels, each looking up the
  // previous table's 8-bit result.
  if (t.tone)
    for (auto& c : o) c = (*t.tone)[c];
  if (t.red) o[0] = (*t.red)[o[0]];
  if (t.green) o[1] = (*t.green)[o[1]];
  if (t.blue) o[2] = (*t.blue)[o[2]];
  if (t.levels)
    for (auto& c : o) c = (*t.levels)[c];
  p[0] = o[0];
  p[1] = o[1];
  p[2] = o[2];
}

}  // namespace

RowPass tone_rows(const EditParams& s) {
  ToneTables t;
  // NaN exposure clamps to NaN, as the float arithmetic would carry it.
  t.e = std::exp2(std::clamp(s.exposure, -2.0f, 2.0f));
  t.tone = curve_table(s.tone_curve);
  t.red = curve_table(s.red_curve);
  t.green = curve_table(s.green_curve);
  t.blue = curve_table(s.blue_curve);
  t.levels = levels_lut(s.levels_in_black, s.levels_in_gamma, s.levels_in_white, s.levels_out_black, s.levels_out_white);
  // The tables are copied into the pass but the sliders are read through the reference, so
  // changing the params between preparing and running would mix old tables with new sliders.
  return [&s, t](Image& img, std::uint32_t y0, std::uint32_t y1) {
    for_each_pixel_in_rows(img, y0, y1, [&](std::uint8_t* p) { tone_pixel(p, s, t); });
  };
}

void apply_tone(Image& img, const EditParams& s) {
  const RowPass pass = tone_rows(s);
  run_row_passes(img, std::span<const RowPass>(&pass, 1));
}

}  // namespace glimmerdeck::editor
