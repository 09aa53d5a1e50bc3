// Wrapper of the print command (asynchronous: the dispatcher runs it on the
// blocking pool) and the reader of its request record.
#include "commands/registry.h"
#include "print/layouts.h"
#include "thumbnails/rotation.h"

namespace glimmerdeck::commands {

namespace {

print::PrintRequest read_print_request(const nlohmann::json& value, RecordPaths& paths) {
  check_record_shape(value, "PrintRequest", 8);
  RecordReader r(value, {"kind", "photo_paths", "captions", "size", "title", "border_mm", "watermark", "year"}, &paths);
  print::PrintRequest q;
  q.kind = r.str("kind");
  q.photo_paths = r.input_list("photo_paths", "photo");
  q.captions = r.opt_str_list("captions");
  q.size = r.str("size");
  q.title = r.opt_str("title");
  q.border_mm = r.f32("border_mm");
  q.watermark = r.opt_str("watermark");
  q.year = r.opt_i32("year");
  return q;
}

}  // namespace

void register_print_commands(Registry& r) {
  r.add<"print_to_pdf">([](Context& ctx, const auto& args) -> Json {
    auto req = args.record("req"_key, read_print_request);
    req.upright_of = thumbnails::upright_as_shown(ctx.state.db);
    auto dst = args.output("dst"_key);
    return print::render_print_pdf(req, dst);
  });
}

}  // namespace glimmerdeck::commands
