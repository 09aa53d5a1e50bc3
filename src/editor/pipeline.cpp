// The render pipeline as data: the stages in their fixed order, each with its
// run test. The pipeline, the preview and the benchmark all walk this table.
#include <cmath>

#include "editor/pixel_pass.h"
#include "editor/stages.h"
#include "imaging/orientation.h"
#include "imaging/resize.h"

namespace glimmerdeck::editor {

namespace {

// Tests the size of a setting whatever its sign, so -0.5 is active while 0.0005 is not. NaN
// compares false and leaves the stage off.
bool above(float v) { return std::fabs(v) > 0.001f; }

// One setting of one band is enough to switch the stage on; a record whose 24 values are all near
// zero is treated like no record.
bool any_hsl(const HSLAdjust& h) {
  for (int i = 0; i < 8; ++i)
    if (above(h.hue[i]) || above(h.saturation[i]) || above(h.luminance[i])) return true;
  return false;
}

// Matches these three values exactly: 0, 360 and -90 all leave the rotate stage off.
bool quarter_turn(std::int32_t r) { return r == 90 || r == 180 || r == 270; }

// Each entry holds a name, the run test, the whole-image function and, for stages that can work
// row by row, a builder for the row pass. Order is part of the result: crop coordinates, for one,
// refer to the image after the lens stages and before straightening. Callbacks that dereference an
// optional (`crop`, `perspective`, `hsl`, `filter`) rely on the run test having passed, so a
// caller must ask `is_active` first.
const Stage kStages[] = {
    {"lens_distortion", [](const EditParams& p) { return above(p.lens_distortion); },
     [](Image& img, const EditParams& p) { img = apply_lens_distortion(img, p.lens_distortion); }},
    {"chromatic_aberration", [](const EditParams& p) { return above(p.chromatic_aberration); },
     [](Image& img, const EditParams& p) { img = apply_chromatic_aberration(img, p.chromatic_aberration); }},
    {"crop", [](const EditParams& p) { return p.crop.has_value(); },
     [](Image& img, const EditParams& p) { img = apply_crop(img, *p.crop); }},
    {"straighten", [](const EditParams& p) { return above(p.straighten); },
     [](Image& img, const EditParams& p) { img = apply_straighten(img, p.straighten); }},
    {"rotate", [](const EditParams& p) { return quarter_turn(p.rotate); },
     [](Image& img, const EditParams& p) { img = apply_rotation(img, p.rotate); }},
    {"flip_h", [](const EditParams& p) { return p.flip_h; },
     [](Image& img, const EditParams&) { img = imaging::mirror_left_right(img); }},
    {"flip_v", [](const EditParams& p) { return p.flip_v; },
     [](Image& img, const EditParams&) { img = imaging::mirror_top_bottom(img); }},
    {"perspective", [](const EditParams& p) { return p.perspective.has_value(); },
     [](Image& img, const EditParams& p) { img = warp_perspective(img, *p.perspective); }},
    // Always runs: its rounding to levels is part of every render.
    {"tone", [](const EditParams&) { return true; }, [](Image& img, const EditParams& p) { apply_tone(img, p); },
     [](const Image&, const EditParams& p) { return tone_rows(p); }},
    {"hsl", [](const EditParams& p) { return p.hsl && any_hsl(*p.hsl); },
     [](Image& img, const EditParams& p) { apply_hsl_bands(img, *p.hsl); },
     [](const Image&, const EditParams& p) { return hsl_rows(*p.hsl); }},
    {"color_grade",
     [](const EditParams& p) {
       // Presence alone counts here: a grade with neutral values still runs the stage.
       return p.grade_shadows.has_value() || p.grade_midtones.has_value() || p.grade_highlights.has_value();
     },
     [](Image& img, const EditParams& p) {
       // The three optionals are passed on as they are, and any of them may be empty, since one
       // grade suffices to get here.
       apply_color_grade(img, p.grade_shadows, p.grade_midtones, p.grade_highlights);
     },
     [](const Image&, const EditParams& p) {
       return color_grade_rows(p.grade_shadows, p.grade_midtones, p.grade_highlights);
     }},
    {"clarity_texture", [](const EditParams& p) { return above(p.clarity) || above(p.texture); },
     [](Image& img, const EditParams& p) { apply_clarity_texture(img, p.clarity, p.texture); }},
    {"dehaze", [](const EditParams& p) { return above(p.dehaze); },
     [](Image& img, const EditParams& p) { apply_dehaze(img, p.dehaze); }},
    {"sharpen", [](const EditParams& p) { return p.sharpen > 0.001f; },
     [](Image& img, const EditParams& p) { apply_unsharp_mask(img, p.sharpen, std::fmax(p.sharpen_radius, 0.5f)); }},
    {"noise_reduction", [](const EditParams& p) { return p.noise_luminance > 0.001f || p.noise_color > 0.001f; },
     [](Image& img, const EditParams& p) { apply_noise_reduction(img, p.noise_luminance, p.noise_color); }},
    {"vignette", [](const EditParams& p) { return above(p.vignette); },
     [](Image& img, const EditParams& p) { apply_vignette(img, p.vignette, p.vignette_feather); },
     [](const Image& img, const EditParams& p) { return vignette_rows(img, p.vignette, p.vignette_feather); }},
    {"grain", [](const EditParams& p) { return p.grain_amount > 0.001f; },
     [](Image& img, const EditParams& p) { apply_grain(img, p.grain_amount, p.grain_size); },
     [](const Image& img, const EditParams& p) { return grain_rows(img, p.grain_amount, p.grain_size); }},
    {"filter", [](const EditParams& p) { return p.filter.has_value(); },
     [](Image& img, const EditParams& p) { apply_filter_look(img, *p.filter, p.filter_intensity); },
     [](const Image&, const EditParams& p) { return filter_look_rows(*p.filter, p.filter_intensity); }},
    {"masks", [](const EditParams& p) { return !p.masks.empty(); },
     [](Image& img, const EditParams& p) { apply_masks(img, p.masks); },
     [](const Image& img, const EditParams& p) { return masks_rows(img, p.masks); }},
    {"red_eye", [](const EditParams& p) { return !p.red_eye.empty(); },
     [](Image& img, const EditParams& p) {
       // Spots are treated one after another in list order, so where two overlap the later one
       // works on the earlier one's output.
       for (const auto& r : p.red_eye) apply_red_eye(img, r);
     }},
    {"heal_spots", [](const EditParams& p) { return !p.heal_spots.empty(); },
     [](Image& img, const EditParams& p) { apply_heal_spots(img, p.heal_spots); }},
};

}  // namespace

// The span views a static table, so it stays valid for the whole run of the program.
std::span<const Stage> render_stages() { return kStages; }

// Takes the image by value, so a caller can move it in and get the edited one back without an
// extra copy at the call.
Image apply_edit_params(Image img, const EditParams& p) {
  // Must come first: the shared row helpers step four bytes per pixel.
  img = imaging::to_rgba(std::move(img));
  // Consecutive per-pixel stages share one banded pass over the image; a
  // stage that needs the whole image (geometry, blurs, local spots) first
  // lets the run before it finish.
  std::vector<RowPass> run;
  // An empty run costs nothing, as `run_row_passes` returns at once. The list is cleared so that
  // no pass is applied a second time by a later flush.
  auto finish_run = [&] {
    run_row_passes(img, std::span<const RowPass>(run));
    run.clear();
  };
  // For example, with tone, hsl, clarity, vignette and grain active, tone and hsl share one pass,
  // clarity then runs alone, and vignette and grain share a second pass.
  for (const Stage& stage : kStages) {
    // An inactive stage is skipped before any flush, so it does not split a run: with clarity off,
    // tone and vignette still share a pass.
    if (!stage.is_active(p)) continue;
    // The builder is called while earlier passes of the run are still pending. It can rely on the
    // image's size, which row passes leave alone, but the pixels it would see lack those passes.
    if (stage.rows) {
      run.push_back(stage.rows(img, p));
      continue;
    }
    // Without this flush a blur would read pixels that still lack the queued tone and colour
    // changes, and those would then land after it.
    finish_run();
    stage.apply(img, p);
  }
  // Applies whatever was queued after the last whole-image stage; without it a render with only
  // tone active would return unchanged pixels.
  finish_run();
  return img;
}

}  // namespace glimmerdeck::editor
