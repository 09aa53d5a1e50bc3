// Wrappers of the volume and library mount-root commands.
#include "commands/registry.h"
#include "queries/libraries.h"
#include "volumes/volumes.h"

namespace glimmerdeck::commands {

void register_volumes_commands(Registry& r) {
  r.add<"volume_add">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    const std::string root = args.root_path("rootPath"_key);
    const std::string label = args.str("label"_key);
    // The lock is a temporary that ends with this statement, so it is no longer held when
    // add_volume receives the shared handle. Keeping it in a local variable would hold it through
    // the calls below.
    queries::require_library(*ctx.state.db->lock(), library_id);
    const std::int64_t id = volumes::add_volume(ctx.state.db, library_id, root, label);
    // Only AppError is swallowed, so a volume whose check fails is still added and its id
    // returned; other exceptions still reach the caller.
    try {
      volumes::check_volume(ctx.state.db, id);
    } catch (const AppError&) {
      // The volume exists; its status simply stays unknown.
    }
    return id;
  });
  r.add<"volume_list">([](Context& ctx, const auto& args) -> Json {
    // volume_json is passed as the converter that json_array applies to the listed volumes.
    return json_array(volumes::list_volumes(ctx.state.db, args.i64("libraryId"_key)), volumes::volume_json);
  });
  r.add<"volume_check">([](Context& ctx, const auto& args) -> Json {
    // Here a failed check does propagate, unlike in volume_add, because the check is the whole
    // purpose of the command.
    return volumes::volume_json(volumes::check_volume(ctx.state.db, args.i64("volumeId"_key)));
  });
  r.add<"volume_remove">([](Context& ctx, const auto& args) -> Json {
    volumes::remove_volume(ctx.state.db, args.i64("volumeId"_key));
    return nullptr;
  });
  r.add<"volume_set_default">([](Context& ctx, const auto& args) -> Json {
    volumes::set_default_volume(ctx.state.db, args.i64("volumeId"_key));
    return nullptr;
  });
  r.add<"volume_backfill_ids">([](Context& ctx, const auto&) -> Json {
    return volumes::backfill_volume_ids(ctx.state.db);
  });
  r.add<"library_check_online">([](Context& ctx, const auto& args) -> Json {
    return volumes::library_check_online(ctx.state.db, args.i64("libraryId"_key));
  });
  r.add<"library_set_mount_root">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    const std::string new_root = args.root_path("newRoot"_key);
    // As in volume_add, the lock is released at the end of this statement, before the handle is
    // passed on.
    queries::require_library(*ctx.state.db->lock(), library_id);
    volumes::library_set_mount_root(ctx.state.db, library_id, new_root);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
