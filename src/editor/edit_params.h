#pragma once
// The edit parameter record: every adjustment an edit makes, as the renderer
// reads it. The record travels and rests as JSON text (edit versions,
// snapshots, presets store the text unchanged); it is read when a text is
// stored, to refuse one no render could use, and when an edit is rendered.
// This header owns the record, its absent values, its reader, its writer and
// the check before storing. No database access here.
//
// Absent values: every key is optional. A missing key takes 0, false, none
// or empty, except the levels keys, which take the identity (in_black 0,
// in_gamma 1.0, in_white 255, out_black 0, out_white 255). A default-built
// EditParams is therefore the neutral record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace glimmerdeck::editor {

// [x, y] as 32-bit floats.
using Pair = std::array<float, 2>;

// Pixels of the image handed to the renderer. Required keys.
struct Crop {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool operator==(const Crop&) const = default;
};

// Four corners, each [x, y]. Required keys.
struct PerspectivePoints {
  Pair tl{};
  Pair tr{};
  Pair br{};
  Pair bl{};
  bool operator==(const PerspectivePoints&) const = default;
};

// Required keys.
struct CurvePoint {
  float x = 0;
  float y = 0;
  bool operator==(const CurvePoint&) const = default;
};

// One value per hue band, in the colour stage's band order. Defaulted keys
// (a missing list is eight zeros); each given list holds exactly 8 numbers.
struct HSLAdjust {
  std::array<float, 8> hue{};
  std::array<float, 8> saturation{};
  std::array<float, 8> luminance{};
  bool operator==(const HSLAdjust&) const = default;
};

// Defaulted keys.
struct ColorGrade {
  float hue = 0;
  float saturation = 0;
  float luminance = 0;
  bool operator==(const ColorGrade&) const = default;
};

// Centre and radius of a disc, in pixels. Required keys.
struct RedEyeRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t r = 0;
  bool operator==(const RedEyeRegion&) const = default;
};

// The disc of radius r at (source_x, source_y) is copied onto the disc at
// (x, y), in pixels. Required keys.
struct HealSpot {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t r = 0;
  std::uint32_t source_x = 0;
  std::uint32_t source_y = 0;
  bool operator==(const HealSpot&) const = default;
};

// Written as "linear", "radial" or "brush" (case counts).
enum class MaskKind { Linear, Radial, Brush };

// Defaulted keys. `clarity` is carried and written back; no stage reads it.
struct MaskAdjustments {
  float exposure = 0;
  float contrast = 0;
  float saturation = 0;
  float temperature = 0;
  float clarity = 0;
  bool operator==(const MaskAdjustments&) const = default;
};

// Required keys. `params` holds the JSON value as read (any kind, null
// included; objects inside keep the last value of a repeated key and order
// their members by the byte order of their keys); it is interpreted only at
// render time by read_mask_params.
struct Mask {
  MaskKind kind = MaskKind::Linear;
  nlohmann::json params;
  MaskAdjustments adjustments;
  bool operator==(const Mask& o) const {
    return kind == o.kind && params == o.params && adjustments == o.adjustments;
  }
};

// The parameter records of the three mask kinds (all keys required).
struct LinearParams {
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
  float feather = 0;
  bool operator==(const LinearParams&) const = default;
};

struct RadialParams {
  float cx = 0;
  float cy = 0;
  float rx = 0;
  float ry = 0;
  float feather = 0;
  bool invert = false;
  bool operator==(const RadialParams&) const = default;
};

// One brush dab: [x, y, r].
using BrushDab = std::array<float, 3>;

struct BrushParams {
  std::vector<BrushDab> strokes;
  float softness = 0;
  bool operator==(const BrushParams&) const = default;
};

using MaskParams = std::variant<LinearParams, RadialParams, BrushParams>;

// The 48 keys in their fixed order (the positional form's order and the
// writer's order).
struct EditParams {
  std::optional<Crop> crop;                          // 1
  std::optional<float> crop_aspect;                  // 2 (kept for the front end, not rendered)
  std::int32_t rotate = 0;                           // 3 degrees; only 90, 180, 270 act
  float straighten = 0;                              // 4
  bool flip_h = false;                               // 5
  bool flip_v = false;                               // 6
  std::optional<PerspectivePoints> perspective;      // 7
  float lens_distortion = 0;                         // 8
  float chromatic_aberration = 0;                    // 9
  float exposure = 0;                                // 10
  float contrast = 0;                                // 11
  float highlights = 0;                              // 12
  float shadows = 0;                                 // 13
  float whites = 0;                                  // 14
  float blacks = 0;                                  // 15
  std::optional<std::vector<CurvePoint>> tone_curve;   // 16
  std::optional<std::vector<CurvePoint>> red_curve;    // 17
  std::optional<std::vector<CurvePoint>> green_curve;  // 18
  std::optional<std::vector<CurvePoint>> blue_curve;   // 19
  std::uint8_t levels_in_black = 0;                  // 20
  float levels_in_gamma = 1.0f;                      // 21
  std::uint8_t levels_in_white = 255;                // 22
  std::uint8_t levels_out_black = 0;                 // 23
  std::uint8_t levels_out_white = 255;               // 24
  float temperature = 0;                             // 25
  float tint = 0;                                    // 26
  float saturation = 0;                              // 27
  float vibrance = 0;                                // 28
  std::optional<HSLAdjust> hsl;                      // 29
  std::optional<ColorGrade> grade_shadows;           // 30
  std::optional<ColorGrade> grade_midtones;          // 31
  std::optional<ColorGrade> grade_highlights;        // 32
  float clarity = 0;                                 // 33
  float texture = 0;                                 // 34
  float dehaze = 0;                                  // 35
  float sharpen = 0;                                 // 36
  float sharpen_radius = 0;                          // 37
  float noise_luminance = 0;                         // 38
  float noise_color = 0;                             // 39
  float vignette = 0;                                // 40
  float vignette_feather = 0;                        // 41
  float grain_amount = 0;                            // 42
  float grain_size = 0;                              // 43
  std::optional<std::string> filter;                 // 44 the name of a look; any text
  float filter_intensity = 0;                        // 45
  std::vector<RedEyeRegion> red_eye;                 // 46
  std::vector<HealSpot> heal_spots;                  // 47
  std::vector<Mask> masks;                           // 48 rendered in list order

  bool operator==(const EditParams&) const = default;
};

// Number of keys of EditParams.
inline constexpr std::size_t kEditParamsKeyCount = 48;

// The 48 key names in record order.
extern const std::array<std::string_view, kEditParamsKeyCount> kEditParamsKeys;

// Reads one JSON text as an EditParams record: a keyed object or a positional
// array, unknown keys skipped (whatever their depth), a repeated known key
// refused, 127 levels of nesting at most. All or nothing.
// Throws AppError (Json) whose text is the reader's message followed by
// " at line L column C" (1-based, the character where reading stopped).
EditParams parse_edit_params(std::string_view text);

// The check every parameter text passes before it is stored (edit versions,
// snapshots, presets): it reads as a record (parse_edit_params) and every
// number the renderer would read from it is finite as a 32-bit float (so
// 1e999 or 1e39 is refused, and so is NaN or Infinity, which JSON cannot
// spell). Throws AppError Invalid "edit parameters: <key> is not a finite
// number" (the key as a path, e.g. "tone_curve[1].y") or "edit parameters:
// <the reader's message>".
void require_storable_edit_params(std::string_view text);

// Compact JSON with all 48 keys in record order; floats as the shortest text
// that reads back as the same 32-bit value (whole values with ".0",
// non-finite as null). Never fails.
std::string edit_params_to_json(const EditParams& params);

// Reads a mask's `params` value as the parameter record of its kind.
// Throws AppError (Json) with the reader's message (no position); the mask
// stage leaves such a mask out.
MaskParams read_mask_params(const Mask& mask);

// "linear", "radial", "brush".
std::string_view mask_kind_name(MaskKind kind);

}  // namespace glimmerdeck::editor
