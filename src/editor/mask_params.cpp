// Reading a mask's parameter value as the record of its kind.
#include <string>

#include <fmt/format.h>

#include "core/error.h"
#include "editor/edit_params.h"
#include "editor/json_pull.h"
#include "util/json.h"

namespace glimmerdeck::editor {

namespace {

using nlohmann::json;

// Gives the "found" half of a type error. Numbers go through `dump()`, so a fractional value and a
// whole one read differently in the message; the default covers the library's remaining kinds,
// such as binary.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void fail(std::string message) { throw AppError::json(std::move(message)); }

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Takes whole and fractional numbers alike. Unsigned is tested before signed because a value above
// the signed 64-bit maximum would turn negative if read as `int64_t`.
float f32(const json& v) {
  if (!v.is_number()) invalid_type(v, "f32");
  if (v.is_number_float()) return detail::narrow_to_f32(v.get<double>());
  if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
  return static_cast<float>(v.get<std::int64_t>());
}

// No coercion: 0, 1 and "true" are refused, only a JSON boolean passes.
bool boolean(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// Reads a record from an array of exactly `keys.size()` elements or from an
// object holding every key (other keys ignored).
template <std::size_t N, class F>
void read_struct(const json& v, std::string_view name, const std::array<std::string_view, N>& keys, F&& field) {
  // Elements are read before the length is judged, so a wrong type wins over a wrong count:
  // `["a"]` for a five-field record reports the string, while `[1]` reports invalid length 1.
  if (v.is_array()) {
    std::size_t n = v.size();
    for (std::size_t i = 0; i < n && i < N; ++i) field(i, v[i]);
    if (n < N) fail(fmt::format("invalid length {}, expected {} with {} elements", n, name, N));
    if (n > N) fail(fmt::format("invalid length {}, expected fewer elements in array", n));
    return;
  }
  if (!v.is_object()) invalid_type(v, name);
  // Only records which keys are present; the values are read in the loop after it.
  std::array<const json*, N> found{};
  for (std::size_t i = 0; i < N; ++i) {
    auto it = v.find(std::string(keys[i]));
    if (it != v.end()) found[i] = &*it;
  }
  // Members are visited in the object's own (byte) order, as they are read.
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Runs before the missing-key check, so a badly typed member is reported ahead of an absent
    // one. With both "y1" and "x2" badly typed, "x2" is named, since it sorts first.
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == it.key()) field(i, it.value());
  }
  // Names the first absent key in `keys` order, not in byte order.
  for (std::size_t i = 0; i < N; ++i)
    if (!found[i]) fail(fmt::format("missing field `{}`", keys[i]));
}

// A dab has only the positional form, with no object alternative. It follows the same order as the
// array branch of `read_struct`: up to three numbers are converted first, then the count is
// checked.
BrushDab read_dab(const json& v) {
  constexpr std::string_view kExpected = "an array of length 3";
  if (!v.is_array()) invalid_type(v, kExpected);
  BrushDab d{};
  std::size_t n = v.size();
  for (std::size_t i = 0; i < n && i < 3; ++i) d[i] = f32(v[i]);
  if (n < 3) fail(fmt::format("invalid length {}, expected {}", n, kExpected));
  if (n > 3) fail(fmt::format("invalid length {}, expected fewer elements in array", n));
  return d;
}

}  // namespace

// The mask's kind alone picks the record; the value is never inspected to guess it. Each callback
// gets an index into its `kKeys`, which serves both the array and the object form, so reordering a
// key list also changes what positional input means.
MaskParams read_mask_params(const Mask& mask) {
  const json& v = mask.params;
  switch (mask.kind) {
    case MaskKind::Linear: {
      LinearParams p;
      static constexpr std::array<std::string_view, 5> kKeys{"x1", "y1", "x2", "y2", "feather"};
      read_struct(v, "struct LinearParams", kKeys, [&](std::size_t i, const json& e) {
        // Must list the fields in the order of `kKeys`, as the index picks the slot.
        float* slots[] = {&p.x1, &p.y1, &p.x2, &p.y2, &p.feather};
        *slots[i] = f32(e);
      });
      return p;
    }
    case MaskKind::Radial: {
      RadialParams p;
      static constexpr std::array<std::string_view, 6> kKeys{"cx", "cy", "rx", "ry", "feather", "invert"};
      read_struct(v, "struct RadialParams", kKeys, [&](std::size_t i, const json& e) {
        // Index 5 is "invert", the one boolean. It has to return here because `slots` below holds
        // five entries, 0 to 4.
        if (i == 5) {
          p.invert = boolean(e);
          return;
        }
        float* slots[] = {&p.cx, &p.cy, &p.rx, &p.ry, &p.feather};
        *slots[i] = f32(e);
      });
      return p;
    }
    case MaskKind::Brush: {
      BrushParams p;
      static constexpr std::array<std::string_view, 2> kKeys{"strokes", "softness"};
      read_struct(v, "struct BrushParams", kKeys, [&](std::size_t i, const json& e) {
        // Index 1 is "softness"; what falls through is index 0, "strokes".
        if (i == 1) {
          p.softness = f32(e);
          return;
        }
        if (!e.is_array()) invalid_type(e, "a sequence");
        p.strokes.clear();
        for (const json& dab : e) p.strokes.push_back(read_dab(dab));
      });
      return p;
    }
  }
  // Reached only if `kind` holds none of the three enumerators. `fail` never returns, so no value
  // is needed after it.
  fail("invalid mask kind");
}

}  // namespace glimmerdeck::editor
