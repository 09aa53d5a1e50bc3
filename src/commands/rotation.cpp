// Wrappers of the rotation and geometry backfill commands.
#include "commands/registry.h"
#include "thumbnails/rotation.h"

namespace glimmerdeck::commands {

// Registers the commands that rotate photos and fill in orientations and video dimensions. Each
// handler hands the whole application state to a thumbnails function without taking the database
// lock, and replies with that function's result.
void register_rotation_commands(Registry& r) {
  r.add<"rotate_photos">([](Context& ctx, const auto& args) -> Json {
    std::vector<std::int64_t> ids = args.i64_list("photoIds"_key);
    std::int32_t delta = args.i32("deltaDegrees"_key);
    return thumbnails::rotate_photos(ctx.state, ids, delta);
  });
  r.add<"backfill_photo_orientations">([](Context& ctx, const auto&) -> Json { return thumbnails::backfill_photo_orientations(ctx.state); });
  r.add<"backfill_video_dimensions">([](Context& ctx, const auto&) -> Json { return thumbnails::backfill_video_dimensions(ctx.state); });
}

}  // namespace glimmerdeck::commands
