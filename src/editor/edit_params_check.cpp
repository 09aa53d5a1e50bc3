// The check a parameter text passes before it is stored: a text that would
// fail every later render (or render with an infinity in a stage) is
// refused when it is saved, with the key that is wrong.
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "editor/edit_params.h"
#include "editor/json_pull.h"

namespace glimmerdeck::editor {

// Named, not anonymous: the core is compiled in unity batches, where a
// neighbour's file-local names would clash.
namespace storable_detail {

// The first number of the record that is not finite as the renderer reads
// it, as a key path ("exposure", "tone_curve[2].y"); empty when all are.
class FiniteCheck {
 public:
  const std::string& first_bad() const { return bad_; }

  void num(float v, const std::string& name) {
    if (bad_.empty() && !std::isfinite(v)) bad_ = name;
  }
  template <std::size_t N>
  void nums(const std::array<float, N>& v, const std::string& name) {
    for (std::size_t i = 0; i < N; ++i) num(v[i], fmt::format("{}[{}]", name, i));
  }
  void curve(const std::optional<std::vector<CurvePoint>>& c, std::string_view name) {
    if (!c) return;
    for (std::size_t i = 0; i < c->size(); ++i) {
      num((*c)[i].x, fmt::format("{}[{}].x", name, i));
      num((*c)[i].y, fmt::format("{}[{}].y", name, i));
    }
  }
  void grade(const std::optional<ColorGrade>& g, std::string_view name) {
    if (!g) return;
    num(g->hue, fmt::format("{}.hue", name));
    num(g->saturation, fmt::format("{}.saturation", name));
    num(g->luminance, fmt::format("{}.luminance", name));
  }
  // A mask's `params` value is read at render time as 32-bit floats.
  void value(const nlohmann::json& v, const std::string& name) {
    if (!bad_.empty()) return;
    if (v.is_number_float()) {
      num(detail::narrow_to_f32(v.get<double>()), name);
    } else if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) value(it.value(), fmt::format("{}.{}", name, it.key()));
    } else if (v.is_array()) {
      for (std::size_t i = 0; i < v.size(); ++i) value(v[i], fmt::format("{}[{}]", name, i));
    }
  }

 private:
  std::string bad_;
};

std::string first_non_finite(const EditParams& p) {
  FiniteCheck c;
  if (p.crop_aspect) c.num(*p.crop_aspect, "crop_aspect");
  c.num(p.straighten, "straighten");
  if (p.perspective) {
    c.nums(p.perspective->tl, "perspective.tl");
    c.nums(p.perspective->tr, "perspective.tr");
    c.nums(p.perspective->br, "perspective.br");
    c.nums(p.perspective->bl, "perspective.bl");
  }
  c.num(p.lens_distortion, "lens_distortion");
  c.num(p.chromatic_aberration, "chromatic_aberration");
  c.num(p.exposure, "exposure");
  c.num(p.contrast, "contrast");
  c.num(p.highlights, "highlights");
  c.num(p.shadows, "shadows");
  c.num(p.whites, "whites");
  c.num(p.blacks, "blacks");
  c.curve(p.tone_curve, "tone_curve");
  c.curve(p.red_curve, "red_curve");
  c.curve(p.green_curve, "green_curve");
  c.curve(p.blue_curve, "blue_curve");
  c.num(p.levels_in_gamma, "levels_in_gamma");
  c.num(p.temperature, "temperature");
  c.num(p.tint, "tint");
  c.num(p.saturation, "saturation");
  c.num(p.vibrance, "vibrance");
  if (p.hsl) {
    c.nums(p.hsl->hue, "hsl.hue");
    c.nums(p.hsl->saturation, "hsl.saturation");
    c.nums(p.hsl->luminance, "hsl.luminance");
  }
  c.grade(p.grade_shadows, "grade_shadows");
  c.grade(p.grade_midtones, "grade_midtones");
  c.grade(p.grade_highlights, "grade_highlights");
  c.num(p.clarity, "clarity");
  c.num(p.texture, "texture");
  c.num(p.dehaze, "dehaze");
  c.num(p.sharpen, "sharpen");
  c.num(p.sharpen_radius, "sharpen_radius");
  c.num(p.noise_luminance, "noise_luminance");
  c.num(p.noise_color, "noise_color");
  c.num(p.vignette, "vignette");
  c.num(p.vignette_feather, "vignette_feather");
  c.num(p.grain_amount, "grain_amount");
  c.num(p.grain_size, "grain_size");
  c.num(p.filter_intensity, "filter_intensity");
  for (std::size_t i = 0; i < p.masks.size(); ++i) {
    const Mask& m = p.masks[i];
    const std::string at = fmt::format("masks[{}]", i);
    c.num(m.adjustments.exposure, at + ".adjustments.exposure");
    c.num(m.adjustments.contrast, at + ".adjustments.contrast");
    c.num(m.adjustments.saturation, at + ".adjustments.saturation");
    c.num(m.adjustments.temperature, at + ".adjustments.temperature");
    c.num(m.adjustments.clarity, at + ".adjustments.clarity");
    c.value(m.params, at + ".params");
  }
  return c.first_bad();
}

bool starts_with(std::string_view s, std::string_view w) { return s.substr(0, w.size()) == w; }

// JSON has no words for NaN or infinity, so the reader stops at such a word
// with a message about the character; the key it stands under says more.
// The first key whose value is written NaN, Infinity or inf (any sign,
// any case of the usual spellings); empty when there is none.
std::string key_of_non_finite_word(std::string_view text) {
  std::string key;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // A string token: the key candidate, escapes kept as written.
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) return {};
    key.assign(text.substr(i + 1, j - i - 1));
    std::size_t k = j + 1;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
    i = j;
    if (k >= text.size() || text[k] != ':') continue;
    ++k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
    if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
    const std::string_view rest = text.substr(k);
    for (std::string_view w : {"NaN", "nan", "Infinity", "infinity", "Inf", "inf"})
      if (starts_with(rest, w)) return key;
  }
  return {};
}

}  // namespace storable_detail

void require_storable_edit_params(std::string_view text) {
  using namespace storable_detail;
  EditParams params;
  try {
    params = parse_edit_params(text);
  } catch (const AppError& e) {
    const std::string key = key_of_non_finite_word(text);
    if (!key.empty()) throw AppError::invalid(fmt::format("edit parameters: {} is not a finite number", key));
    throw AppError::invalid(fmt::format("edit parameters: {}", e.text()));
  }
  const std::string bad = first_non_finite(params);
  if (!bad.empty()) throw AppError::invalid(fmt::format("edit parameters: {} is not a finite number", bad));
}

}  // namespace glimmerdeck::editor
