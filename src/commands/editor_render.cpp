// Wrappers of the editor's preview, histogram and auto-enhance commands
// (asynchronous: the dispatcher runs them off the request thread).
#include "commands/registry.h"
#include "editor/render.h"
#include "util/text.h"

namespace glimmerdeck::commands {

void register_editor_render_commands(Registry& r) {
  r.add<"editor_render_preview">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto params = args.str("paramsJson"_key);
    auto max_dim = args.u32("maxDim"_key);
    return util::path_text(editor::editor_render_preview(ctx.state, photo_id, params, max_dim));
  });
  r.add<"editor_histogram">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    return editor::histogram_json(editor::editor_histogram(ctx.state, photo_id));
  });
  r.add<"editor_auto_enhance">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    return editor::editor_auto_enhance(ctx.state, photo_id);
  });
}

}  // namespace glimmerdeck::commands
