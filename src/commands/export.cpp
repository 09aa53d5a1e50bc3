// Wrappers of the photo export commands (asynchronous: the dispatcher runs
// them on the blocking pool) and the readers of their records.
#include <fmt/format.h>

#include "commands/registry.h"
#include "export/export.h"

namespace glimmerdeck::commands {

namespace {

// Reads the nested watermark record. All five fields are optional, so an empty object yields a
// spec with nothing set. The count given to the shape check has to match the list of names, and
// the order of that list matters when the record comes as an array.
print::WatermarkSpec read_watermark_value(const nlohmann::json& value) {
  check_record_shape(value, "WatermarkSpec", 5);
  RecordReader r(value, {"text", "position", "opacity", "size_pct", "color"});
  print::WatermarkSpec w;
  w.text = r.opt_str("text");
  w.position = r.opt_str("position");
  w.opacity = r.opt_f32("opacity");
  w.size_pct = r.opt_f32("size_pct");
  w.color = r.opt_str("color");
  return w;
}

exporting::ExportSpec read_export_spec_value(const nlohmann::json& value) {
  check_record_shape(value, "ExportSpec", 7);
  // Seven names for the count of 7 above; a new field needs both changed, plus its own read below.
  RecordReader r(value,
                 {"max_dim", "format", "quality", "strip_gps", "strip_exif", "watermark", "rename_pattern"});
  exporting::ExportSpec s;
  s.max_dim = r.opt_u32("max_dim");
  s.format = r.opt_str("format");
  // Read wide and checked before narrowing: 255 is accepted and 256 throws, where the bare cast
  // would turn 256 into 0. An absent quality leaves the member untouched.
  if (auto q = r.opt_u64("quality")) {
    if (*q > 255) throw ValueError(fmt::format("invalid value: integer `{}`, expected u8", *q));
    s.quality = static_cast<std::uint8_t>(*q);
  }
  s.strip_gps = r.opt_bool("strip_gps");
  s.strip_exif = r.opt_bool("strip_exif");
  // `field` gives a pointer, null when there is nothing to read; the nested reader then never runs
  // and no watermark is set.
  if (const auto* w = r.field("watermark")) s.watermark = read_watermark_value(*w);
  s.rename_pattern = r.opt_str("rename_pattern");
  return s;
}

}  // namespace

void register_export_commands(Registry& r) {
  r.add<"export_photos">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    auto dest = args.path("destDir"_key);
    // The reader takes only the value and no `RecordPaths`, so this record declares no files to
    // the path gate.
    auto spec = args.record("spec"_key, read_export_spec_value);
    auto as_zip = args.boolean("asZip"_key);
    return exporting::export_photos(ctx.state, ids, dest, spec, as_zip);
  });
  r.add<"export_photo">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto dest = args.path("destPath"_key);
    auto apply_edits = args.boolean("applyEdits"_key);
    exporting::export_photo(ctx.state, id, dest, apply_edits);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
