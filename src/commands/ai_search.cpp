// Wrappers of AI search and tagging: the CLIP index, semantic search, scene
// tags, detected things and the AI tag commands.
#include "ai/auto_tag/auto_tag.h"
#include "ai/clip/index.h"
#include "ai/objects/objects.h"
#include "ai/scene_tag/scene_tag.h"
#include "ai/search/semantic.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

// Reindexing, semantic search and building the scene embeddings receive the database handle and
// run without a lock taken here. The other handlers lock a connection after reading their
// arguments and keep it until they return, so their JSON is built while it is held.
void register_ai_search_commands(Registry& r) {
  r.add<"ai_reindex_clip">([](Context& ctx, const auto&) -> Json { return ai::reindex_clip(*ctx.state.db); });
  r.add<"ai_semantic_search">([](Context& ctx, const auto& args) -> Json {
    std::string query = args.str("query"_key);
    // An absent or null k becomes 50. A negative or fractional k is an error and does not fall
    // back to the default.
    std::uint64_t k = args.opt_u64("k"_key).value_or(50);
    return ai::semantic_search_json(ai::semantic_search(*ctx.state.db, query, k));
  });
  r.add<"ai_build_scene_embeddings">([](Context& ctx, const auto&) -> Json { return ai::build_scene_embeddings_command(*ctx.state.db); });
  r.add<"ai_scene_tag_library">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return ai::scene_tag_library(*conn);
  });
  r.add<"ai_list_things">([](Context& ctx, const auto& args) -> Json {
    // An absent or null kind reaches list_things as an empty optional, whereas a kind that is not
    // a string is refused here.
    std::optional<std::string> kind = args.opt_str("kind"_key);
    auto conn = ctx.state.db->lock();
    return ai::list_things(*conn, kind);
  });
  r.add<"ai_photos_with_label">([](Context& ctx, const auto& args) -> Json {
    std::string label = args.str("label"_key);
    auto conn = ctx.state.db->lock();
    return ai::query_photos_with_label(*conn, label);
  });
  r.add<"ai_photo_tags">([](Context& ctx, const auto& args) -> Json {
    std::int64_t photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    return ai::photo_tags_json(*conn, photo_id);
  });
  r.add<"ai_list_ai_tags">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return ai::list_ai_tags_json(*conn);
  });
  r.add<"ai_photos_with_tag">([](Context& ctx, const auto& args) -> Json {
    std::int64_t tag_id = args.i64("tagId"_key);
    auto conn = ctx.state.db->lock();
    return ai::photos_with_tag(*conn, tag_id);
  });
  r.add<"ai_remove_ai_tag">([](Context& ctx, const auto& args) -> Json {
    // Read before tagId, so when both keys are missing the error names photoId.
    std::int64_t photo_id = args.i64("photoId"_key);
    std::int64_t tag_id = args.i64("tagId"_key);
    auto conn = ctx.state.db->lock();
    ai::remove_ai_tag(*conn, photo_id, tag_id);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
