#pragma once
// The render pipeline and its stages over the 8-bit RGBA working image
// (4 bytes per pixel, rows top to bottom). Geometric stages return a new
// image; the others work in place. No stage fails or takes a lock; all float
// arithmetic is 32-bit and every float→byte store clamps first.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "editor/edit_params.h"
#include "imaging/image.h"

namespace glimmerdeck::editor {

using imaging::Image;

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

// The whole pipeline: the image made RGBA, then every stage of
// render_stages() in order whose run test holds.
Image apply_edit_params(Image img, const EditParams& params);

// The work of a per-pixel stage on rows [y0, y1), prepared once per render
// from the params and the image's size (never from its pixels), so a run of
// such stages can go over the image once, band by band, with every stage
// applied to a band in order (pixels as when each runs over the whole image).
using RowPass = std::function<void(Image& img, std::uint32_t y0, std::uint32_t y1)>;

// One step of the pipeline: its name, its run test, its work on the whole
// image (geometric stages replace the image) and, for per-pixel stages, its
// row pass (null for the others).
struct Stage {
  std::string_view name;
  bool (*is_active)(const EditParams& params);
  void (*apply)(Image& img, const EditParams& params);
  RowPass (*rows)(const Image& img, const EditParams& params) = nullptr;
};
// Geometry, tone, colour, detail, vignette, grain, look, masks, red-eye,
// heal spots: the fixed order of the render.
std::span<const Stage> render_stages();

// --- geometry -------------------------------------------------------------
// Bilinear sample at a real position; outside (x0 or y0 out of the image)
// is transparent black; right and bottom edge pixels repeat.
Rgba sample_bilinear(const Image& img, float x, float y);
Image apply_lens_distortion(const Image& img, float k);
Image apply_chromatic_aberration(const Image& img, float amount);
// Always keeps at least one pixel and never reaches outside.
Image apply_crop(const Image& img, const Crop& crop);
Image apply_straighten(const Image& img, float degrees);
// Only exactly 90, 180 or 270 turn the image (clockwise).
Image apply_rotation(const Image& img, std::int32_t degrees);
// a..h mapping output (x, y) to the source, by 32-bit Gaussian elimination.
std::array<float, 8> solve_homography(const PerspectivePoints& points, float width, float height);
Image warp_perspective(const Image& img, const PerspectivePoints& points);
void apply_vignette(Image& img, float amount, float feather);
RowPass vignette_rows(const Image& img, float amount, float feather);

// --- tone -----------------------------------------------------------------
using Lut = std::array<std::uint8_t, 256>;
// Stable: equal x keep their given order.
void sort_curve_points(std::vector<CurvePoint>& points);
// Needs at least 2 points.
Lut build_curve_lut(std::vector<CurvePoint> points);
// None when the values are the identity mapping.
std::optional<Lut> levels_lut(std::uint8_t in_black, float gamma, std::uint8_t in_white, std::uint8_t out_black,
                              std::uint8_t out_white);
void apply_tone(Image& img, const EditParams& params);
// Reads `params` when it runs: they must outlive it.
RowPass tone_rows(const EditParams& params);

// --- colour ---------------------------------------------------------------
void apply_hsl_bands(Image& img, const HSLAdjust& hsl);
RowPass hsl_rows(const HSLAdjust& hsl);
std::array<float, 3> grade_offset(const ColorGrade& grade);
void apply_color_grade(Image& img, const std::optional<ColorGrade>& shadows,
                       const std::optional<ColorGrade>& midtones, const std::optional<ColorGrade>& highlights);
RowPass color_grade_rows(const std::optional<ColorGrade>& shadows, const std::optional<ColorGrade>& midtones,
                         const std::optional<ColorGrade>& highlights);
void apply_filter_look(Image& img, std::string_view name, float intensity);
RowPass filter_look_rows(std::string_view name, float intensity);

// --- detail and effects ---------------------------------------------------
void apply_clarity_texture(Image& img, float clarity, float texture);
void apply_dehaze(Image& img, float amount);
void apply_unsharp_mask(Image& img, float amount, float sigma);
void apply_noise_reduction(Image& img, float luminance, float color);
// xoshiro256++ from a fixed state, one draw per cell in row-of-cells order.
void apply_grain(Image& img, float amount, float size);
// Draws every cell's noise up front, in the same order, so bands can then
// run in parallel.
RowPass grain_rows(const Image& img, float amount, float size);

// --- local -----------------------------------------------------------------
// The per-pixel weights of a mask; none when its params do not read.
std::optional<std::vector<float>> mask_weights(const Mask& mask, std::uint32_t width, std::uint32_t height);
void apply_masks(Image& img, const std::vector<Mask>& masks);
// Computes every mask's weights up front; reads `masks` when it runs.
RowPass masks_rows(const Image& img, const std::vector<Mask>& masks);
void apply_red_eye(Image& img, const RedEyeRegion& region);
void apply_heal_spots(Image& img, const std::vector<HealSpot>& spots);

}  // namespace glimmerdeck::editor
