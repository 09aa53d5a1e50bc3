// Colour stages: the HSL band mixer, colour grading and the named looks.
#include <algorithm>
#include <cmath>

#include "editor/pixel_pass.h"
#include "editor/stages.h"
#include "util/numeric.h"

namespace glimmerdeck::editor {

namespace {

// Degrees, unevenly spaced. The widest gap is 60, so every hue lies within 30 of some centre, and
// the mixer's 45-degree reach relies on that.
constexpr float kBandCentres[8] = {0.0f, 30.0f, 60.0f, 120.0f, 180.0f, 240.0f, 270.0f, 300.0f};

// One wrap is enough because callers pass a hue fraction in 0..1 shifted by at most a third. The
// result ramps from p up to q, holds, ramps down and then rests at p.
float hue_channel(float p, float q, float x) {
  if (x < 0.0f) x += 1.0f;
  if (x > 1.0f) x -= 1.0f;
  if (x < 1.0f / 6.0f) return p + (q - p) * 6.0f * x;
  if (x < 1.0f / 2.0f) return q;
  if (x < 2.0f / 3.0f) return p + (q - p) * (2.0f / 3.0f - x) * 6.0f;
  return p;
}

void hsl_adjust_pixel(std::uint8_t* px, const HSLAdjust& a) {
  const float r = static_cast<float>(px[0]) / 255.0f, g = static_cast<float>(px[1]) / 255.0f,
              b = static_cast<float>(px[2]) / 255.0f;
  const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const float l = (mx + mn) / 2.0f, d = mx - mn;
  float h = 0.0f, s = 0.0f;
  // Equal channels skip this block, which keeps both saturation denominators and the division by d
  // away from zero. Such a pixel keeps s = 0, so scaling cannot tint it.
  if (!(std::fabs(d) < 1e-4f)) {
    s = l > 0.5f ? d / (2.0f - mx - mn) : d / (mx + mn);
    float sector;
    if (r == mx)
      sector = std::fmod((g - b) / d, 6.0f);
    else if (g == mx)
      sector = (b - r) / d + 2.0f;
    else
      sector = (r - g) / d + 4.0f;
    h = std::fmod(sector * 60.0f, 360.0f);
    // fmod keeps the sign, so reds leaning to magenta come out negative: (255, 0, 128) gives about
    // -30 and becomes 330.
    if (h < 0.0f) h += 360.0f;
  }
  float lf = 1.0f, sf = 1.0f, hs = 0.0f, wsum = 0.0f;
  for (int i = 0; i < 8; ++i) {
    const float delta = std::fmod(std::fabs(h - kBandCentres[i]), 360.0f);
    // Takes the shorter way round the circle: hue 350 is 350 away from centre 0 by subtraction but
    // only 10 in fact.
    const float dist = delta > 180.0f ? 360.0f - delta : delta;
    if (dist < 45.0f) {
      // The weight falls linearly from 1 at the centre to 0 at 45 degrees, so neighbouring bands
      // overlap. Hue 40 gets about 0.11 from centre 0, 0.78 from 30 and 0.56 from 60. Luminance
      // and saturation factors multiply up, while hue shifts are summed for a weighted mean.
      const float w = 1.0f - dist / 45.0f;
      lf *= 1.0f + a.luminance[i] * w;
      sf *= 1.0f + a.saturation[i] * w;
      hs += 30.0f * a.hue[i] * w;
      wsum += w;
    }
  }
  // wsum cannot be zero, since some centre is always within 30 degrees and adds at least 1/3. With
  // only the first band's hue set to 1, pure red turns by 30 / (1 + 1/3) = 22.5 degrees, because
  // the 30-degree band shares the weight.
  float h2 = std::fmod(h + hs / wsum, 360.0f);
  if (h2 < 0.0f) h2 += 360.0f;
  const float l2 = std::clamp(l * lf, 0.0f, 1.0f);
  const float s2 = std::clamp(s * sf, 0.0f, 1.0f);
  float out[3];
  if (s2 <= 1e-4f) {
    out[0] = out[1] = out[2] = l2;
  } else {
    const float q = l2 < 0.5f ? l2 * (1.0f + s2) : l2 + s2 - l2 * s2;
    const float p = 2.0f * l2 - q;
    const float t = h2 / 360.0f;
    out[0] = hue_channel(p, q, t + 1.0f / 3.0f);
    out[1] = hue_channel(p, q, t);
    out[2] = hue_channel(p, q, t - 1.0f / 3.0f);
  }
  for (int c = 0; c < 3; ++c) px[c] = trunc_level(std::clamp(out[c] * 255.0f, 0.0f, 255.0f));
}

std::array<float, 3> offset_or_zero(const std::optional<ColorGrade>& g) {
  return g ? grade_offset(*g) : std::array<float, 3>{0.0f, 0.0f, 0.0f};
}

}  // namespace

// Settings all within 0.001 of zero yield a pass that does nothing, sparing pixels the round trip
// through HSL. Otherwise the settings are captured by value, so the pass may outlive the argument.
RowPass hsl_rows(const HSLAdjust& hsl) {
  bool any = false;
  for (int i = 0; i < 8; ++i)
    any = any || std::fabs(hsl.hue[i]) > 0.001f || std::fabs(hsl.saturation[i]) > 0.001f ||
          std::fabs(hsl.luminance[i]) > 0.001f;
  if (!any) return [](Image&, std::uint32_t, std::uint32_t) {};
  return [hsl](Image& img, std::uint32_t y0, std::uint32_t y1) {
    for_each_pixel_in_rows(img, y0, y1, [&](std::uint8_t* p) { hsl_adjust_pixel(p, hsl); });
  };
}

void apply_hsl_bands(Image& img, const HSLAdjust& hsl) {
  const RowPass pass = hsl_rows(hsl);
  run_row_passes(img, std::span<const RowPass>(&pass, 1));
}

// Turns a wheel's hue, saturation and luminance into an RGB amount to add, on a 0..1 scale. Hue 15
// at saturation 1 and luminance 0 gives k = 0.25, x = 0.0625 and the offset {0.25, 0.0625, 0}.
std::array<float, 3> grade_offset(const ColorGrade& grade) {
  if (grade.saturation < 0.001f && std::fabs(grade.luminance) < 0.001f) return {0.0f, 0.0f, 0.0f};
  const float k_chroma = 0.25f * grade.saturation;
  const float k = grade.hue / 60.0f;
  const float x = k_chroma * (1.0f - std::fabs(std::fmod(k, 2.0f) - 1.0f));
  const std::int32_t sector = util::saturate_cast<std::int32_t>(k);
  std::array<float, 3> c;
  switch (sector) {
    case 0: c = {k_chroma, x, 0.0f}; break;
    case 1: c = {x, k_chroma, 0.0f}; break;
    case 2: c = {0.0f, k_chroma, x}; break;
    case 3: c = {0.0f, x, k_chroma}; break;
    case 4: c = {x, 0.0f, k_chroma}; break;
    // Also catches hue 360: k is 6 and x is 0, which gives the same offset as hue 0.
    default: c = {k_chroma, 0.0f, x}; break;
  }
  const float lift = 0.15f * grade.luminance;
  for (auto& v : c) v += lift;
  return c;
}

// Offsets are worked out once here, and an unset wheel counts as zero, so the pixel loop needs no
// branches.
RowPass color_grade_rows(const std::optional<ColorGrade>& shadows, const std::optional<ColorGrade>& midtones,
                         const std::optional<ColorGrade>& highlights) {
  const auto os = offset_or_zero(shadows), om = offset_or_zero(midtones), oh = offset_or_zero(highlights);
  return [os, om, oh](Image& img, std::uint32_t y0, std::uint32_t y1) {
    for_each_pixel_in_rows(img, y0, y1, [&](std::uint8_t* p) {
      const float v[3] = {static_cast<float>(p[0]) / 255.0f, static_cast<float>(p[1]) / 255.0f,
                          static_cast<float>(p[2]) / 255.0f};
      const float y = 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2];
      // Shadow and highlight weights add up to 1 at every luma: 1 and 0 up to 0.25, 0.5 each at
      // 0.5, 0 and 1 from 0.75. The mid-tone weight comes on top of them.
      const float ws = std::clamp(1.5f - 2.0f * y, 0.0f, 1.0f);
      const float wh = std::clamp(2.0f * y - 0.5f, 0.0f, 1.0f);
      // The mid-tone wheel peaks at luma 0.5 and fades out by 0.25 and 0.75.
      const float wm = std::clamp(1.0f - 4.0f * std::fabs(y - 0.5f), 0.0f, 1.0f);
      for (int c = 0; c < 3; ++c) {
        const float x = v[c] + os[c] * ws + om[c] * wm + oh[c] * wh;
        p[c] = trunc_level(std::clamp(x, 0.0f, 1.0f) * 255.0f);
      }
    });
  };
}

void apply_color_grade(Image& img, const std::optional<ColorGrade>& shadows, const std::optional<ColorGrade>& midtones,
                       const std::optional<ColorGrade>& highlights) {
  const RowPass pass = color_grade_rows(shadows, midtones, highlights);
  run_row_passes(img, std::span<const RowPass>(&pass, 1));
}

// Names must match exactly. An unknown name selects None, which blends each pixel with itself.
// Resolving the name here also means the returned pass holds no view of the caller's string.
RowPass filter_look_rows(std::string_view name, float intensity) {
  enum Look { None, Mono, Fade, Warm, Cool, Rose, Sepia, Vivid, Drama, Honey, Vintage, Polaroid, Cyberpunk };
  Look look = None;
  if (name == "mono" || name == "noir") look = Mono;
  else if (name == "fade") look = Fade;
  else if (name == "warm") look = Warm;
  else if (name == "cool") look = Cool;
  else if (name == "rose") look = Rose;
  else if (name == "sepia") look = Sepia;
  else if (name == "vivid") look = Vivid;
  else if (name == "drama") look = Drama;
  else if (name == "honey") look = Honey;
  else if (name == "vintage") look = Vintage;
  else if (name == "polaroid") look = Polaroid;
  else if (name == "cyberpunk") look = Cyberpunk;
  // Zero, negative and NaN intensities mean full strength, not off; values above 1 are cut to 1.
  const float i = std::fmin(intensity > 0.0f ? intensity : 1.0f, 1.0f);
  return [look, i](Image& img, std::uint32_t y0, std::uint32_t y1) {
    for_each_pixel_in_rows(img, y0, y1, [&](std::uint8_t* p) {
      const float r = p[0], g = p[1], b = p[2];
      const float l = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      // Starts as the input, so a channel that a look does not assign stays as it was, such as
      // green in Warm. Values here run 0..255, unlike in the grading pass.
      float o[3] = {r, g, b};
      switch (look) {
        case None: break;
        case Mono: o[0] = o[1] = o[2] = l; break;
        case Fade: o[0] = 0.9f * r + 25.0f; o[1] = 0.9f * g + 25.0f; o[2] = 0.9f * b + 25.0f; break;
        case Warm: o[0] = std::fmin(r + 18.0f, 255.0f); o[2] = std::fmax(b - 12.0f, 0.0f); break;
        case Cool: o[0] = std::fmax(r - 12.0f, 0.0f); o[2] = std::fmin(b + 18.0f, 255.0f); break;
        case Rose: o[0] = std::fmin(r + 15.0f, 255.0f); o[2] = std::fmin(b + 8.0f, 255.0f); break;
        case Sepia:
          o[0] = std::fmin(0.393f * r + 0.769f * g + 0.189f * b, 255.0f);
          o[1] = std::fmin(0.349f * r + 0.686f * g + 0.168f * b, 255.0f);
          o[2] = std::fmin(0.272f * r + 0.534f * g + 0.131f * b, 255.0f);
          break;
        case Vivid:
          // Scaling the distance from luma raises saturation and leaves luma unchanged until the
          // final clamp.
          o[0] = (r - l) * 1.3f + l; o[1] = (g - l) * 1.3f + l; o[2] = (b - l) * 1.3f + l;
          break;
        case Drama:
          o[0] = (r - 127.5f) * 1.4f + 127.5f; o[1] = (g - 127.5f) * 1.4f + 127.5f; o[2] = l + (b - l) * 0.9f;
          break;
        case Honey: o[0] = std::fmin(r + 20.0f, 255.0f); o[1] = std::fmin(g + 10.0f, 255.0f); o[2] = 0.8f * b; break;
        case Vintage:
          o[0] = std::fmin(1.05f * r + 8.0f, 255.0f);
          o[1] = std::fmin(0.97f * g + 4.0f, 255.0f);
          o[2] = std::fmax(0.85f * b - 6.0f, 0.0f);
          break;
        case Polaroid: o[0] = std::fmin(1.1f * r, 255.0f); o[2] = 0.9f * b; break;
        case Cyberpunk: o[0] = std::fmax(0.9f * r, 0.0f); o[1] = 0.95f * g; o[2] = std::fmin(1.15f * b, 255.0f); break;
      }
      const float in[3] = {r, g, b};
      // Vivid and Drama may leave 0..255 and are clamped only after blending. Drama takes red 240
      // to 285; at intensity 0.5 the blend is 262.5, cut to 255, whereas clamping first would give
      // 247.5.
      for (int c = 0; c < 3; ++c) p[c] = trunc_level(std::clamp(in[c] + i * (o[c] - in[c]), 0.0f, 255.0f));
    });
  };
}

void apply_filter_look(Image& img, std::string_view name, float intensity) {
  const RowPass pass = filter_look_rows(name, intensity);
  run_row_passes(img, std::span<const RowPass>(&pass, 1));
}

}  // namespace glimmerdeck::editor
