// Wrappers of the AI platform commands: model files, capabilities and the job queue.
#include "ai/queue/jobs.h"
#include "ai/registry/capabilities.h"
#include "ai/registry/models.h"
#include "ai/registry/session_cache.h"
#include "commands/registry.h"
#include "util/text.h"

namespace glimmerdeck::commands {

// Handlers that take arguments read them before they lock the connection, so a bad argument fails
// without holding the database. Commands with nothing to report answer with JSON null.
void register_ai_platform_commands(Registry& r) {
  r.add<"ai_models_list">([](Context& ctx, const auto&) -> Json { return ai::models_list(*ctx.state.db); });
  r.add<"ai_models_dir_default">([](Context&, const auto&) -> Json { return util::path_text(ai::default_models_dir()); });
  r.add<"ai_model_download">([](Context& ctx, const auto& args) -> Json {
    std::string id = args.str("modelId"_key);
    // Passes the database handle, not a locked connection, so this wrapper holds no lock while the
    // download runs.
    return util::path_text(ai::model_download(*ctx.state.db, ctx.events, id));
  });
  r.add<"ai_model_remove">([](Context& ctx, const auto& args) -> Json {
    std::string id = args.str("modelId"_key);
    ai::model_remove(*ctx.state.db, id);
    return nullptr;
  });
  r.add<"ai_capabilities">([](Context& ctx, const auto&) -> Json {
    // The connection lives until the handler returns, so the runtime check in the next call also
    // happens while it is held.
    auto conn = ctx.state.db->lock();
    return ai::ai_capabilities(*conn, ai::onnx_runtime_available());
  });

  r.add<"ai_enqueue_all">([](Context& ctx, const auto& args) -> Json {
    std::int64_t photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    ai::enqueue_all_kinds(*conn, photo_id);
    return nullptr;
  });
  r.add<"ai_enqueue_kind">([](Context& ctx, const auto& args) -> Json {
    // Both lists are required keys, but an empty list is valid and is passed on as it is.
    std::vector<std::string> kinds = args.str_list("kinds"_key);
    std::vector<std::int64_t> ids = args.i64_list("photoIds"_key);
    return ai::enqueue_ai_jobs(*ctx.state.db, kinds, ids);
  });
  r.add<"ai_queue_stats">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return ai::queue_stats_json(ai::queue_stats(*conn));
  });
  r.add<"ai_queue_clear_done">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return ai::queue_clear_done(*conn);
  });
  // The paused state is read without the database, so no connection is locked here.
  r.add<"ai_queue_is_paused">([](Context&, const auto&) -> Json { return ai::queue_is_paused(); });
  r.add<"ai_queue_set_paused">([](Context&, const auto& args) -> Json {
    // Only a JSON boolean is accepted; 1 or "true" is an argument error.
    ai::queue_set_paused(args.boolean("paused"_key));
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
