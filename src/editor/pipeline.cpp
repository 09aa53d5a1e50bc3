// apply_edit_params: the fixed order of stages and their run tests.
#include <cmath>

#include "editor/stages.h"
#include "imaging/orientation.h"
#include "imaging/resize.h"

namespace glimmerdeck::editor {

namespace {

bool above(float v) { return std::fabs(v) > 0.001f; }

bool any_hsl(const HSLAdjust& h) {
  for (int i = 0; i < 8; ++i)
    if (above(h.hue[i]) || above(h.saturation[i]) || above(h.luminance[i])) return true;
  return false;
}

}  // namespace

Image apply_edit_params(Image img, const EditParams& p) {
  img = imaging::to_rgba(std::move(img));
  if (above(p.lens_distortion)) img = apply_lens_distortion(img, p.lens_distortion);
  if (above(p.chromatic_aberration)) img = apply_chromatic_aberration(img, p.chromatic_aberration);
  if (p.crop) img = apply_crop(img, *p.crop);
  if (above(p.straighten)) img = apply_straighten(img, p.straighten);
  if (p.rotate == 90 || p.rotate == 180 || p.rotate == 270) img = apply_rotation(img, p.rotate);
  if (p.flip_h) img = imaging::mirror_left_right(img);
  if (p.flip_v) img = imaging::mirror_top_bottom(img);
  if (p.perspective) img = warp_perspective(img, *p.perspective);
  apply_tone(img, p);
  if (p.hsl && any_hsl(*p.hsl)) apply_hsl_bands(img, *p.hsl);
  if (p.grade_shadows || p.grade_midtones || p.grade_highlights)
    apply_color_grade(img, p.grade_shadows, p.grade_midtones, p.grade_highlights);
  if (above(p.clarity) || above(p.texture)) apply_clarity_texture(img, p.clarity, p.texture);
  if (above(p.dehaze)) apply_dehaze(img, p.dehaze);
  if (p.sharpen > 0.001f) apply_unsharp_mask(img, p.sharpen, std::fmax(p.sharpen_radius, 0.5f));
  if (p.noise_luminance > 0.001f || p.noise_color > 0.001f)
    apply_noise_reduction(img, p.noise_luminance, p.noise_color);
  if (above(p.vignette)) apply_vignette(img, p.vignette, p.vignette_feather);
  if (p.grain_amount > 0.001f) apply_grain(img, p.grain_amount, p.grain_size);
  if (p.filter) apply_filter_look(img, *p.filter, p.filter_intensity);
  if (!p.masks.empty()) apply_masks(img, p.masks);
  for (const auto& r : p.red_eye) apply_red_eye(img, r);
  if (!p.heal_spots.empty()) apply_heal_spots(img, p.heal_spots);
  return img;
}

}  // namespace glimmerdeck::editor
