// Wrappers of burst detection (asynchronous: the dispatcher runs it on the
// blocking pool) and the burst commands.
#include "bursts/bursts.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

// A handler that takes arguments reads them before it locks the connection, so a missing or
// mistyped id throws without waiting for the lock. The lock then stays in scope until the handler
// returns.
void register_bursts_commands(Registry& r) {
  r.add<"detect_bursts">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return bursts::detect_bursts(*conn);
  });
  r.add<"list_bursts">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return bursts::list_bursts(*conn);
  });
  r.add<"list_burst_photos">([](Context& ctx, const auto& args) -> Json {
    auto burst_id = args.i64("burstId"_key);
    auto conn = ctx.state.db->lock();
    // The photos are turned into JSON while the lock is still held, since conn lives to the end of
    // the handler.
    return queries::photos_json(bursts::list_burst_photos(*conn, burst_id));
  });
  r.add<"pick_burst">([](Context& ctx, const auto& args) -> Json {
    auto burst_id = args.i64("burstId"_key);
    auto photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    bursts::pick_burst(*conn, burst_id, photo_id);
    // The command has no result, so its answer is JSON null.
    return nullptr;
  });
  r.add<"ungroup_burst">([](Context& ctx, const auto& args) -> Json {
    auto burst_id = args.i64("burstId"_key);
    auto conn = ctx.state.db->lock();
    bursts::ungroup_burst(*conn, burst_id);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
