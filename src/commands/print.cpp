// Wrapper of the print command (asynchronous: the dispatcher runs it on the
// blocking pool) and the reader of its request record.
#include "commands/registry.h"
#include "print/layouts.h"
#include "app_state/destination_guard.h"
#include "thumbnails/rotation.h"
#include "util/path_arg.h"

namespace glimmerdeck::commands {

namespace {

print::PrintRequest read_print_request(const nlohmann::json& value) {
  check_record_shape(value, "PrintRequest", 8);
  RecordReader r(value, {"kind", "photo_paths", "captions", "size", "title", "border_mm", "watermark", "year"});
  print::PrintRequest q;
  q.kind = r.str("kind");
  const auto* paths = r.field("photo_paths");
  if (!paths) throw ValueError("missing field `photo_paths`");
  for (const auto& p : read_str_list(*paths)) q.photo_paths.push_back(util::normal_path(p));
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
  r.add("print_to_pdf", [](Context& ctx, const Args& args) -> Json {
    auto req = args.record("req", read_print_request);
    req.upright_of = thumbnails::upright_as_shown(ctx.state.db);
    auto dst = args.path("dst");
    app_state::check_destination(dst, app_state::protected_files(ctx.state), req.photo_paths);
    return print::render_print_pdf(req, dst);
  });
}

}  // namespace glimmerdeck::commands
