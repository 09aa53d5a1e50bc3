/*
 * Ties the positions of the record's keys to their names, and mask kinds to their words. The
 * reader looks a key up here and dispatches on the index it finds, so names and reader cases must
 * keep one order.
 */
#include "editor/edit_params.h"

namespace glimmerdeck::editor {

// Index i is the record's key number i + 1: "crop" is 0, "masks" is 47.
const std::array<std::string_view, kEditParamsKeyCount> kEditParamsKeys = {
    "crop", "crop_aspect", "rotate", "straighten", "flip_h", "flip_v", "perspective",
    "lens_distortion", "chromatic_aberration", "exposure", "contrast", "highlights", "shadows",
    "whites", "blacks", "tone_curve", "red_curve", "green_curve", "blue_curve",
    "levels_in_black", "levels_in_gamma", "levels_in_white", "levels_out_black",
    "levels_out_white", "temperature", "tint", "saturation", "vibrance", "hsl",
    "grade_shadows", "grade_midtones", "grade_highlights", "clarity", "texture", "dehaze",
    "sharpen", "sharpen_radius", "noise_luminance", "noise_color", "vignette",
    "vignette_feather", "grain_amount", "grain_size", "filter", "filter_intensity", "red_eye",
    "heal_spots", "masks"};

std::string_view mask_kind_name(MaskKind kind) {
  switch (kind) {
    case MaskKind::Linear: return "linear";
    case MaskKind::Radial: return "radial";
    case MaskKind::Brush: return "brush";
  }
  // Reached only by a value outside the enum.
  return "linear";
}

}  // namespace glimmerdeck::editor
