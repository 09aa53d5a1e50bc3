// Writing an edit parameter record as compact JSON text.
#include <string>

#include <fmt/format.h>

#include "editor/edit_params.h"
#include "util/json.h"

namespace glimmerdeck::editor {

namespace {

// Appends JSON pieces to a string the caller owns. It tracks no nesting, so the caller must supply
// the commas and brackets that the record and array helpers don't write themselves.
class Writer {
 public:
  explicit Writer(std::string& out) : o_(out) {}

  // For the outermost object only: index picks the name from kEditParamsKeys and also decides on
  // the comma, so calls must run 0, 1, 2 and so on in table order.
  void key(std::size_t index) {
    if (index > 0) o_ += ',';
    name(kEditParamsKeys[index]);
  }
  // `"name":`
  void name(std::string_view n) {
    // The name is copied unescaped, so it must hold no quote, backslash or control character.
    o_ += '"';
    o_ += n;
    o_ += "\":";
  }
  void f32(float v) { o_ += float_text(v); }
  template <class I>
  void integer(I v) {
    // A signed 64-bit value holds every uint32_t exactly, and the cast makes a char-typed argument
    // print as digits and not as a character.
    fmt::format_to(std::back_inserter(o_), "{}", static_cast<long long>(v));
  }
  void boolean(bool v) { o_ += v ? "true" : "false"; }
  void null() { o_ += "null"; }
  // Writes a quoted string. Bytes from 0x80 up are passed through unchecked, so the output is
  // valid UTF-8 only if s is.
  void text(std::string_view s) {
    o_ += '"';
    for (char ch : s) {
      // Where char is signed, a byte of 0x80 or more would compare as negative and be taken for a
      // control character below.
      unsigned char c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': o_ += "\\\""; break;
        case '\\': o_ += "\\\\"; break;
        case '\b': o_ += "\\b"; break;
        case '\f': o_ += "\\f"; break;
        case '\n': o_ += "\\n"; break;
        case '\r': o_ += "\\r"; break;
        case '\t': o_ += "\\t"; break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(o_), "\\u{:04x}", c);
          } else {
            o_ += ch;
          }
      }
    }
    o_ += '"';
  }
  template <std::size_t N>
  void floats(const std::array<float, N>& a) {
    o_ += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) o_ += ',';
      f32(a[i]);
    }
    o_ += ']';
  }
  // {"k1":v1,...} from parallel name and float lists.
  void float_record(std::initializer_list<std::pair<std::string_view, float>> fields) {
    o_ += '{';
    bool first = true;
    for (auto& [n, v] : fields) {
      if (!first) o_ += ',';
      first = false;
      name(n);
      f32(v);
    }
    o_ += '}';
  }
  void uint_record(std::initializer_list<std::pair<std::string_view, std::uint32_t>> fields) {
    o_ += '{';
    bool first = true;
    for (auto& [n, v] : fields) {
      if (!first) o_ += ',';
      first = false;
      name(n);
      integer(v);
    }
    o_ += '}';
  }
  // An absent curve becomes null, while a present curve without points becomes [], so a reader can
  // tell the two apart.
  void curve(const std::optional<std::vector<CurvePoint>>& c) {
    if (!c) return null();
    o_ += '[';
    for (std::size_t i = 0; i < c->size(); ++i) {
      if (i) o_ += ',';
      float_record({{"x", (*c)[i].x}, {"y", (*c)[i].y}});
    }
    o_ += ']';
  }
  void grade(const std::optional<ColorGrade>& g) {
    if (!g) return null();
    float_record({{"hue", g->hue}, {"saturation", g->saturation}, {"luminance", g->luminance}});
  }
  // Appends text that must already be one complete JSON value, since nothing is quoted or escaped.
  void raw(std::string_view s) { o_ += s; }

 private:
  std::string& o_;
};

}  // namespace

// Writes 48 top-level members in the order of kEditParamsKeys. Absent optionals are written as
// null, not left out, so the position of each member is fixed.
std::string edit_params_to_json(const EditParams& p) {
  std::string out;
  out.reserve(1200);
  // The writer refers to out itself, so direct appends to out and calls on w land in the order
  // they are made.
  Writer w(out);
  out += '{';
  // Each top-level member must advance k exactly once. Adding, dropping or moving a write without
  // the same change to the key table would put later values under the wrong names.
  std::size_t k = 0;
  w.key(k++);
  if (p.crop) {
    w.uint_record({{"x", p.crop->x}, {"y", p.crop->y}, {"w", p.crop->w}, {"h", p.crop->h}});
  } else {
    w.null();
  }
  w.key(k++);
  if (p.crop_aspect) w.f32(*p.crop_aspect); else w.null();
  w.key(k++); w.integer(p.rotate);
  w.key(k++); w.f32(p.straighten);
  w.key(k++); w.boolean(p.flip_h);
  w.key(k++); w.boolean(p.flip_v);
  w.key(k++);
  if (p.perspective) {
    // key() handles commas between top-level members only, so nested objects separate theirs by
    // hand.
    out += '{';
    w.name("tl"); w.floats(p.perspective->tl); out += ',';
    w.name("tr"); w.floats(p.perspective->tr); out += ',';
    w.name("br"); w.floats(p.perspective->br); out += ',';
    w.name("bl"); w.floats(p.perspective->bl);
    out += '}';
  } else {
    w.null();
  }
  // These take indices 7 to 14, so the order inside the braces is part of the format.
  for (float v : {p.lens_distortion, p.chromatic_aberration, p.exposure, p.contrast, p.highlights, p.shadows,
                  p.whites, p.blacks}) {
    w.key(k++);
    w.f32(v);
  }
  // Pointers keep the initializer list from copying the point vectors.
  for (auto* c : {&p.tone_curve, &p.red_curve, &p.green_curve, &p.blue_curve}) {
    w.key(k++);
    w.curve(*c);
  }
  w.key(k++); w.integer(p.levels_in_black);
  w.key(k++); w.f32(p.levels_in_gamma);
  w.key(k++); w.integer(p.levels_in_white);
  w.key(k++); w.integer(p.levels_out_black);
  w.key(k++); w.integer(p.levels_out_white);
  for (float v : {p.temperature, p.tint, p.saturation, p.vibrance}) {
    w.key(k++);
    w.f32(v);
  }
  w.key(k++);
  if (p.hsl) {
    out += '{';
    w.name("hue"); w.floats(p.hsl->hue); out += ',';
    w.name("saturation"); w.floats(p.hsl->saturation); out += ',';
    w.name("luminance"); w.floats(p.hsl->luminance);
    out += '}';
  } else {
    w.null();
  }
  for (auto* g : {&p.grade_shadows, &p.grade_midtones, &p.grade_highlights}) {
    w.key(k++);
    w.grade(*g);
  }
  for (float v : {p.clarity, p.texture, p.dehaze, p.sharpen, p.sharpen_radius, p.noise_luminance, p.noise_color,
                  p.vignette, p.vignette_feather, p.grain_amount, p.grain_size}) {
    w.key(k++);
    w.f32(v);
  }
  w.key(k++);
  if (p.filter) w.text(*p.filter); else w.null();
  w.key(k++); w.f32(p.filter_intensity);
  w.key(k++);
  // An empty list is written as [], never as null.
  out += '[';
  for (std::size_t i = 0; i < p.red_eye.size(); ++i) {
    if (i) out += ',';
    const auto& e = p.red_eye[i];
    w.uint_record({{"x", e.x}, {"y", e.y}, {"r", e.r}});
  }
  out += ']';
  w.key(k++);
  out += '[';
  for (std::size_t i = 0; i < p.heal_spots.size(); ++i) {
    if (i) out += ',';
    const auto& h = p.heal_spots[i];
    w.uint_record({{"x", h.x}, {"y", h.y}, {"r", h.r}, {"source_x", h.source_x}, {"source_y", h.source_y}});
  }
  out += ']';
  w.key(k++);
  out += '[';
  for (std::size_t i = 0; i < p.masks.size(); ++i) {
    if (i) out += ',';
    const Mask& m = p.masks[i];
    out += '{';
    w.name("kind");
    w.text(mask_kind_name(m.kind));
    out += ',';
    // The parameters are a JSON value already, so their dump is spliced in as it is; text() would
    // turn it into a quoted string.
    w.name("params");
    // nlohmann::json keeps object members in byte order of their keys.
    w.raw(dump_json(m.params));
    out += ',';
    w.name("adjustments");
    const auto& a = m.adjustments;
    w.float_record({{"exposure", a.exposure},
                    {"contrast", a.contrast},
                    {"saturation", a.saturation},
                    {"temperature", a.temperature},
                    {"clarity", a.clarity}});
    out += '}';
  }
  out += ']';
  out += '}';
  return out;
}

}  // namespace glimmerdeck::editor
