// Wrappers of the quality scores: scoring one photo (asynchronous: the
// dispatcher runs it on the blocking pool) and the best photo of a burst.
#include "ai/aesthetic/quality.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

void register_ai_quality_commands(Registry& r) {
  r.add<"ai_score_photo">([](Context& ctx, const auto& args) -> Json {
    std::int64_t photo_id = args.i64("photoId"_key);
    return ai::quality_score_json(ai::score_and_store_photo(*ctx.state.db, photo_id));
  });
  r.add<"ai_best_of_burst">([](Context& ctx, const auto& args) -> Json {
    std::int64_t burst_id = args.i64("burstId"_key);
    auto conn = ctx.state.db->lock();
    return opt_json(ai::best_of_burst(*conn, burst_id));
  });
}

}  // namespace glimmerdeck::commands
