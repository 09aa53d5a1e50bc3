// Reading an edit parameter record from its JSON text.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "core/error.h"
#include "editor/edit_params.h"
#include "editor/json_pull.h"

namespace glimmerdeck::editor {

namespace {

using detail::JsonPull;

// Judges the first character only; the rest of the token is left to r.number(). A leading '+' or
// '.' and words such as NaN do not count as numbers.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

float read_f32(JsonPull& r) {
  if (starts_number(r.peek_ws())) return detail::token_to_f32(r.number());
  r.invalid_type("f32");
}

// Parses the token in a 64-bit type first and then compares it with the limits of I, so a value
// that does not fit is refused, not wrapped or clamped. For u8, 255 passes, while 256 and -1 fail.
template <class I>
I read_int(JsonPull& r, std::string_view name) {
  if (!starts_number(r.peek_ws())) r.invalid_type(name);
  detail::NumberToken tok = r.number();
  if (!tok.integer) r.fail_here(fmt::format("invalid type: floating point `{}`, expected {}", tok.text, name));
  const char* b = tok.text.data();
  const char* e = b + tok.text.size();
  bool ok = false;
  I out = 0;
  if (tok.text[0] == '-') {
    std::int64_t v = 0;
    if (std::from_chars(b, e, v).ec == std::errc() && v >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
      out = static_cast<I>(v);
      ok = true;
    }
  } else {
    std::uint64_t v = 0;
    // A number too long for 64 bits makes from_chars report an error, and so ends in the same
    // out-of-range message as 256 for a u8.
    if (std::from_chars(b, e, v).ec == std::errc() && v <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(v);
      ok = true;
    }
  }
  if (!ok) r.fail_here(fmt::format("invalid value: integer `{}`, expected {}", tok.text, name));
  return out;
}

bool read_bool(JsonPull& r) {
  // One character decides which literal must follow; the numbers 0 and 1 and the quoted word
  // "true" are refused as a wrong type.
  char c = r.peek_ws();
  if (c == 't') {
    r.literal("true");
    return true;
  }
  if (c == 'f') {
    r.literal("false");
    return false;
  }
  r.invalid_type("a boolean");
}

std::string read_string(JsonPull& r) {
  if (r.peek_ws() != '"') r.invalid_type("a string");
  std::string s;
  r.string(s);
  return s;
}

// Consumes a null literal when one comes next.
bool take_null(JsonPull& r) {
  // Consumes nothing unless an 'n' comes next, so the caller can still read the value itself.
  if (r.peek_ws() != 'n') return false;
  r.literal("null");
  return true;
}

// Fills `out` from a list of exactly N numbers. The count is tested before next_element, so the
// loop stops after the Nth number and leaves the closing bracket to end_seq.
template <std::size_t N>
void read_floats(JsonPull& r, std::array<float, N>& out, std::string_view expected) {
  if (r.peek_ws() != '[') r.invalid_type(expected);
  r.bump();
  r.enter();
  std::size_t n = 0;
  while (n < N && r.next_element(n == 0)) out[n++] = read_f32(r);
  // With N = 2, the text [1] stops at n = 1 and gives "invalid length 1, expected an array of
  // length 2".
  if (n < N) r.fail_peek(fmt::format("invalid length {}, expected {}", n, expected));
  r.end_seq();
  r.leave();
}

// Calls `element` once per list item. The callback must consume exactly one value, because the
// loop goes straight on to the separator or the closing bracket.
template <class F>
void read_list(JsonPull& r, F&& element) {
  if (r.peek_ws() != '[') r.invalid_type("a sequence");
  r.bump();
  r.enter();
  bool first = true;
  while (r.next_element(first)) {
    element();
    first = false;
  }
  r.bump();  // ']'
  r.leave();
}

// Describes one record to read_record. `keys` must hold `count` names, in the order in which the
// field callback numbers them; the same order is that of the positional form. `required` makes an
// absent key an error in both forms. `positional` is used only in the message for a short array of
// a required record, so defaulted records leave it empty.
struct RecordDesc {
  std::string_view name;        // "struct Crop"
  std::string_view positional;  // "struct Crop with 4 elements"
  const std::string_view* keys;
  int count;
  bool required;
  // Null means a linear search of `keys`.
  int (*find)(std::string_view key, const RecordDesc& self) = nullptr;
};

int find_linear(std::string_view key, const RecordDesc& d) {
  for (int i = 0; i < d.count; ++i)
    if (d.keys[i] == key) return i;
  // read_record takes -1 as an unknown key and skips its value.
  return -1;
}

// Reads one record in its keyed or positional form; `field(i)` reads the
// value of key i into the record being built.
template <class F>
void read_record(JsonPull& r, const RecordDesc& d, F&& field) {
  // The first character selects the form: an array hands its values to `field` by position, an
  // object by key lookup. In both, `field` must consume exactly one value.
  char c = r.peek_ws();
  if (c == '[') {
    r.bump();
    r.enter();
    int n = 0;
    while (n < d.count && r.next_element(n == 0)) field(n++);
    // A short array is an error only for a required record. Otherwise the remaining fields keep
    // their initial values: [0.5] read as a ColorGrade sets hue to 0.5 and leaves saturation and
    // luminance at 0.
    if (n < d.count) {
      if (d.required) r.fail_peek(fmt::format("invalid length {}, expected {}", n, d.positional));
      r.bump();  // ']'
    } else {
      r.end_seq();
    }
    r.leave();
    return;
  }
  if (c != '{') r.invalid_type(d.name);
  r.bump();
  r.enter();
  // Bit i is set once key i has been met. The 64 bits cover the 48 keys of the largest record
  // here; a record with more than 64 keys would need a wider set.
  std::uint64_t seen = 0;
  std::string scratch;
  // An empty object is accepted only here, before the loop. Inside the loop a closing brace
  // directly after a comma is an error.
  c = r.peek_ws();
  if (c == '}') {
    r.bump();
  } else {
    while (true) {
      if (r.at_end()) r.fail_here("EOF while parsing an object");
      if (c != '"') r.fail_peek("key must be a string");
      std::string_view key = r.key(scratch);
      // The index drives the rest of the step: the duplicate test, the bit in `seen` and the field
      // to fill.
      int idx = d.find ? d.find(key, d) : find_linear(key, d);
      // Only the record's own keys are checked for repetition; an unknown
      // key is skipped each time it comes.
      if (idx >= 0 && ((seen >> idx) & 1u)) r.fail_here(fmt::format("duplicate field `{}`", key));
      if (r.peek_ws() != ':') {
        if (r.at_end()) r.fail_here("EOF while parsing an object");
        r.fail_peek("expected `:`");
      }
      r.bump();
      if (idx < 0) {
        // The value must still be consumed, so that the reader stands at the comma or brace that
        // follows it.
        r.skip_value();
      } else {
        // Marks the key whatever its value is, so "crop": null followed by a second "crop" is a
        // duplicate too.
        seen |= std::uint64_t{1} << idx;
        field(idx);
      }
      c = r.peek_ws();
      if (r.at_end()) r.fail_here("EOF while parsing an object");
      if (c == '}') {
        r.bump();
        break;
      }
      if (c != ',') r.fail_peek("expected `,` or `}`");
      r.bump();
      c = r.peek_ws();
      // Tested here so that {"x":1,} is reported as a trailing comma and not as a key that is not
      // a string.
      if (c == '}') r.fail_peek("trailing comma");
    }
  }
  r.leave();
  // Absence can be judged only once the object has closed, since keys may come in any order. The
  // first gap in key order is reported: a crop of {"h":1} fails on `x`. For a defaulted record,
  // absent keys keep the values the caller's record started with.
  if (d.required) {
    for (int i = 0; i < d.count; ++i)
      if (!((seen >> i) & 1u)) r.fail_here(fmt::format("missing field `{}`", d.keys[i]));
  }
}

// The order in these tables is a contract with the read functions below: position i is the i their
// callbacks receive. Reordering a table without its switch or slots array would put values into
// the wrong fields.
constexpr std::string_view kCropKeys[] = {"x", "y", "w", "h"};
constexpr std::string_view kPerspectiveKeys[] = {"tl", "tr", "br", "bl"};
constexpr std::string_view kCurveKeys[] = {"x", "y"};
constexpr std::string_view kHslKeys[] = {"hue", "saturation", "luminance"};
constexpr std::string_view kGradeKeys[] = {"hue", "saturation", "luminance"};
constexpr std::string_view kRedEyeKeys[] = {"x", "y", "r"};
constexpr std::string_view kHealKeys[] = {"x", "y", "r", "source_x", "source_y"};
constexpr std::string_view kMaskKeys[] = {"kind", "params", "adjustments"};
constexpr std::string_view kMaskAdjKeys[] = {"exposure", "contrast", "saturation", "temperature", "clarity"};

// The count is written by hand and must equal the length of the key table. A larger one would read
// past the table; a smaller one would turn the last keys into unknown ones.
const RecordDesc kCropDesc{"struct Crop", "struct Crop with 4 elements", kCropKeys, 4, true};
const RecordDesc kPerspectiveDesc{"struct PerspectivePoints", "struct PerspectivePoints with 4 elements",
                                  kPerspectiveKeys, 4, true};
const RecordDesc kCurveDesc{"struct CurvePoint", "struct CurvePoint with 2 elements", kCurveKeys, 2, true};
const RecordDesc kHslDesc{"struct HSLAdjust", "", kHslKeys, 3, false};
const RecordDesc kGradeDesc{"struct ColorGrade", "", kGradeKeys, 3, false};
const RecordDesc kRedEyeDesc{"struct RedEyeRegion", "struct RedEyeRegion with 3 elements", kRedEyeKeys, 3, true};
const RecordDesc kHealDesc{"struct HealSpot", "struct HealSpot with 5 elements", kHealKeys, 5, true};
const RecordDesc kMaskDesc{"struct Mask", "struct Mask with 3 elements", kMaskKeys, 3, true};
const RecordDesc kMaskAdjDesc{"struct MaskAdjustments", "", kMaskAdjKeys, 5, false};

// Looks names up in a map built on the first call and kept from then on. Its views point into
// kEditParamsKeys, which lives as long as the program.
int find_edit_key(std::string_view key, const RecordDesc&) {
  static const std::unordered_map<std::string_view, int> index = [] {
    std::unordered_map<std::string_view, int> m;
    for (std::size_t i = 0; i < kEditParamsKeys.size(); ++i) m.emplace(kEditParamsKeys[i], static_cast<int>(i));
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? -1 : it->second;
}

// Not required, so both {} and [] read as a default record.
const RecordDesc kEditDesc{"struct EditParams", "", kEditParamsKeys.data(), static_cast<int>(kEditParamsKeyCount),
                           false, find_edit_key};

// All four values share one type, so the number is read before the switch chooses its field.
// Whether the rectangle fits an image is not checked here.
Crop read_crop(JsonPull& r) {
  Crop c;
  read_record(r, kCropDesc, [&](int i) {
    std::uint32_t v = read_int<std::uint32_t>(r, "u32");
    switch (i) {
      case 0: c.x = v; break;
      case 1: c.y = v; break;
      case 2: c.w = v; break;
      default: c.h = v; break;
    }
  });
  return c;
}

PerspectivePoints read_perspective(JsonPull& r) {
  PerspectivePoints p;
  read_record(r, kPerspectiveDesc, [&](int i) {
    // The slots follow kPerspectiveKeys, so index 2 is `br`.
    Pair* slots[] = {&p.tl, &p.tr, &p.br, &p.bl};
    read_floats(r, *slots[i], "an array of length 2");
  });
  return p;
}

CurvePoint read_curve_point(JsonPull& r) {
  CurvePoint p;
  read_record(r, kCurveDesc, [&](int i) { (i == 0 ? p.x : p.y) = read_f32(r); });
  return p;
}

// Points stay in the order of the text, unsorted and with repeats kept. An empty list gives a
// curve that is present but has no points, which differs from null.
std::vector<CurvePoint> read_curve(JsonPull& r) {
  std::vector<CurvePoint> out;
  read_list(r, [&] { out.push_back(read_curve_point(r)); });
  return out;
}

HSLAdjust read_hsl(JsonPull& r) {
  HSLAdjust h;
  read_record(r, kHslDesc, [&](int i) {
    std::array<float, 8>* slots[] = {&h.hue, &h.saturation, &h.luminance};
    // A list that is left out keeps its eight zeros, but null in its place is refused, because
    // read_floats insists on an opening bracket.
    read_floats(r, *slots[i], "an array of length 8");
  });
  return h;
}

ColorGrade read_grade(JsonPull& r) {
  ColorGrade g;
  read_record(r, kGradeDesc, [&](int i) {
    float* slots[] = {&g.hue, &g.saturation, &g.luminance};
    *slots[i] = read_f32(r);
  });
  return g;
}

RedEyeRegion read_red_eye(JsonPull& r) {
  RedEyeRegion e;
  read_record(r, kRedEyeDesc, [&](int i) {
    std::uint32_t* slots[] = {&e.x, &e.y, &e.r};
    *slots[i] = read_int<std::uint32_t>(r, "u32");
  });
  return e;
}

HealSpot read_heal(JsonPull& r) {
  HealSpot h;
  read_record(r, kHealDesc, [&](int i) {
    std::uint32_t* slots[] = {&h.x, &h.y, &h.r, &h.source_x, &h.source_y};
    *slots[i] = read_int<std::uint32_t>(r, "u32");
  });
  return h;
}

// Writes `out` only on a match.
bool mask_kind_from(std::string_view s, MaskKind& out) {
  if (s == "linear") out = MaskKind::Linear;
  else if (s == "radial") out = MaskKind::Radial;
  else if (s == "brush") out = MaskKind::Brush;
  else return false;
  return true;
}

[[noreturn]] void unknown_variant(JsonPull& r, std::string_view s) {
  r.fail_here(fmt::format("unknown variant `{}`, expected one of `linear`, `radial`, `brush`", s));
}

// A string, or a one-key object whose value is null.
MaskKind read_mask_kind(JsonPull& r) {
  // Takes "radial" or {"radial": null}; both give the same kind.
  char c = r.peek_ws();
  MaskKind kind = MaskKind::Linear;
  std::string s;
  if (c == '"') {
    r.string(s);
    if (!mask_kind_from(s, kind)) unknown_variant(r, s);
    return kind;
  }
  if (r.at_end()) r.fail_here("EOF while parsing a value");
  if (c != '{') r.fail_peek("expected value");
  r.bump();
  r.enter();
  c = r.peek_ws();
  if (r.at_end()) r.fail_here("EOF while parsing a value");
  if (c != '"') r.fail_peek("expected value");
  r.string(s);
  if (!mask_kind_from(s, kind)) unknown_variant(r, s);
  if (r.peek_ws() != ':') {
    if (r.at_end()) r.fail_here("EOF while parsing an object");
    r.fail_peek("expected `:`");
  }
  r.bump();
  // The null has to be there: any other value under the kind's name is refused.
  if (!take_null(r)) r.invalid_type("unit variant");
  c = r.peek_ws();
  if (r.at_end()) r.fail_here("EOF while parsing an object");
  // A comma fails here as well, which limits the object to one key.
  if (c != '}') r.fail_peek("expected value");
  r.bump();
  r.leave();
  return kind;
}

MaskAdjustments read_mask_adjustments(JsonPull& r) {
  MaskAdjustments a;
  read_record(r, kMaskAdjDesc, [&](int i) {
    float* slots[] = {&a.exposure, &a.contrast, &a.saturation, &a.temperature, &a.clarity};
    *slots[i] = read_f32(r);
  });
  return a;
}

Mask read_mask(JsonPull& r) {
  Mask m;
  read_record(r, kMaskDesc, [&](int i) {
    switch (i) {
      case 0: m.kind = read_mask_kind(r); break;
      // Kept as a plain JSON value, because `params` may come before `kind` in the text, when the
      // parameter record to expect is not yet known.
      case 1: m.params = r.dom_value(); break;
      default: m.adjustments = read_mask_adjustments(r); break;
    }
  });
  return m;
}

// Null empties the optional; any other value goes to `read`, and `out` is assigned only after that
// has succeeded.
template <class T, class F>
void read_optional(JsonPull& r, std::optional<T>& out, F&& read) {
  if (take_null(r)) {
    out.reset();
  } else {
    out = read(r);
  }
}

void read_edit_field(JsonPull& r, EditParams& p, int i) {
  // The cases use the record's 1-based numbering while i counts from 0: "crop" arrives as 0 and
  // takes case 1, "masks" as 47 and falls to the default. Only the fields read through
  // read_optional accept null, so "exposure": null and "masks": null are errors.
  switch (i + 1) {
    case 1: read_optional(r, p.crop, read_crop); break;
    case 2: read_optional(r, p.crop_aspect, read_f32); break;
    case 3: p.rotate = read_int<std::int32_t>(r, "i32"); break;
    case 4: p.straighten = read_f32(r); break;
    case 5: p.flip_h = read_bool(r); break;
    case 6: p.flip_v = read_bool(r); break;
    case 7: read_optional(r, p.perspective, read_perspective); break;
    case 8: p.lens_distortion = read_f32(r); break;
    case 9: p.chromatic_aberration = read_f32(r); break;
    case 10: p.exposure = read_f32(r); break;
    case 11: p.contrast = read_f32(r); break;
    case 12: p.highlights = read_f32(r); break;
    case 13: p.shadows = read_f32(r); break;
    case 14: p.whites = read_f32(r); break;
    case 15: p.blacks = read_f32(r); break;
    case 16: read_optional(r, p.tone_curve, read_curve); break;
    case 17: read_optional(r, p.red_curve, read_curve); break;
    case 18: read_optional(r, p.green_curve, read_curve); break;
    case 19: read_optional(r, p.blue_curve, read_curve); break;
    case 20: p.levels_in_black = read_int<std::uint8_t>(r, "u8"); break;
    case 21: p.levels_in_gamma = read_f32(r); break;
    case 22: p.levels_in_white = read_int<std::uint8_t>(r, "u8"); break;
    case 23: p.levels_out_black = read_int<std::uint8_t>(r, "u8"); break;
    case 24: p.levels_out_white = read_int<std::uint8_t>(r, "u8"); break;
    case 25: p.temperature = read_f32(r); break;
    case 26: p.tint = read_f32(r); break;
    case 27: p.saturation = read_f32(r); break;
    case 28: p.vibrance = read_f32(r); break;
    case 29: read_optional(r, p.hsl, read_hsl); break;
    case 30: read_optional(r, p.grade_shadows, read_grade); break;
    case 31: read_optional(r, p.grade_midtones, read_grade); break;
    case 32: read_optional(r, p.grade_highlights, read_grade); break;
    case 33: p.clarity = read_f32(r); break;
    case 34: p.texture = read_f32(r); break;
    case 35: p.dehaze = read_f32(r); break;
    case 36: p.sharpen = read_f32(r); break;
    case 37: p.sharpen_radius = read_f32(r); break;
    case 38: p.noise_luminance = read_f32(r); break;
    case 39: p.noise_color = read_f32(r); break;
    case 40: p.vignette = read_f32(r); break;
    case 41: p.vignette_feather = read_f32(r); break;
    case 42: p.grain_amount = read_f32(r); break;
    case 43: p.grain_size = read_f32(r); break;
    case 44: read_optional(r, p.filter, read_string); break;
    case 45: p.filter_intensity = read_f32(r); break;
    case 46:
      p.red_eye.clear();
      read_list(r, [&] { p.red_eye.push_back(read_red_eye(r)); });
      break;
    case 47:
      p.heal_spots.clear();
      read_list(r, [&] { p.heal_spots.push_back(read_heal(r)); });
      break;
    default:
      p.masks.clear();
      read_list(r, [&] { p.masks.push_back(read_mask(r)); });
      break;
  }
}

}  // namespace

// The record is built in a local and returned only when the whole text has been read, so a failure
// yields no partly filled record.
EditParams parse_edit_params(std::string_view text) {
  JsonPull r(text);
  try {
    EditParams p;
    read_record(r, kEditDesc, [&](int i) { read_edit_field(r, p, i); });
    // Only whitespace may follow the record: {} {} is refused.
    r.skip_ws();
    if (!r.at_end()) r.fail_peek("trailing characters");
    return p;
  } catch (const detail::PullError& e) {
    std::size_t line = 0;
    std::size_t column = 0;
    // The pull reader reports an offset; it becomes a line and column only here, on the failure
    // path, by going back to the text.
    detail::line_column(text, e.end, line, column);
    throw AppError::json(fmt::format("{} at line {} column {}", e.message, line, column));
  }
}

}  // namespace glimmerdeck::editor
