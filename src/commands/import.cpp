// Wrappers of the import and rescan commands and the ffmpeg probe.
#include "commands/registry.h"
#include "import/apple_photos.h"
#include "import/import_folder.h"
#include "import/lightroom.h"
#include "import/takeout.h"
#include "video/tools.h"

namespace glimmerdeck::commands {

// The import handlers take no lock of their own: they pass on the state or the database handle, so
// locking is left to the import functions. The event sink goes along with each import.
void register_import_commands(Registry& r) {
  r.add<"import_folder">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    const std::string path = args.path("path"_key);
    return import::import_folder(ctx.state, ctx.events, library_id, path);
  });
  r.add<"rescan_library">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    // Only the library id comes from the call; no folder is passed, unlike in `import_folder`.
    return import::rescan_library(ctx.state, ctx.events, library_id);
  });
  r.add<"import_google_takeout">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    const std::string path = args.path("takeoutPath"_key);
    return import::import_takeout_folder(ctx.events, ctx.state.db, library_id, path).to_json();
  });
  r.add<"import_apple_photos">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    // Paths are matched below it, so an empty one is refused.
    const std::string library = args.root_path("libraryPath"_key);
    return import::import_apple_photos_library(ctx.events, ctx.state.db, library_id, library).to_json();
  });
  r.add<"import_lightroom">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    // `input` returns the file the path gate has already opened and checked. As a single input it
    // stays open for the whole call, while the importer receives its path.
    const std::string catalog = args.input("catalogPath"_key).path;
    std::optional<std::filesystem::path> root;
    // Stays empty when the caller gives no `photosRoot`, and the importer is told so through the
    // empty optional.
    root = args.opt_root_path("photosRoot"_key);
    return import::import_lightroom_catalog(ctx.events, ctx.state.db, library_id, catalog, root).to_json();
  });
  // Needs neither the state nor arguments, so both parameters are unnamed.
  r.add<"ffmpeg_available">([](Context&, const auto&) -> Json { return video::probe_ffmpeg(); });
}

}  // namespace glimmerdeck::commands
