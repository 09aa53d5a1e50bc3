// Wrappers of the import and rescan commands and the ffmpeg probe.
#include "commands/registry.h"
#include "import/import_folder.h"
#include "video/tools.h"

namespace glimmerdeck::commands {

void register_import_commands(Registry& r) {
  r.add("import_folder", [](Context& ctx, const Args& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId");
    const std::string path = args.path("path");
    return import::import_folder(ctx.state, ctx.events, library_id, path);
  });
  r.add("rescan_library", [](Context& ctx, const Args& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId");
    return import::rescan_library(ctx.state, ctx.events, library_id);
  });
  r.add("ffmpeg_available", [](Context&, const Args&) -> Json { return video::probe_ffmpeg(); });
}

}  // namespace glimmerdeck::commands
