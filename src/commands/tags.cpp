// Wrappers of the tag commands.
#include "commands/registry.h"
#include "queries/tags.h"

namespace glimmerdeck::commands {

// Registers the commands that list, create, assign and nest tags. Each handler reads its
// arguments, locks the connection and makes one call into queries. Listings are converted by
// tags_json under the lock, create_tag's own result is the reply, and the remaining changes reply
// with null.
void register_tags_commands(Registry& r) {
  r.add<"list_tags">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return queries::tags_json(queries::list_tags(*conn));
  });
  r.add<"create_tag">([](Context& ctx, const auto& args) -> Json {
    auto name = args.str("name"_key);
    auto color = args.opt_str("color"_key);
    auto conn = ctx.state.db->lock();
    return queries::create_tag(*conn, name, color);
  });
  r.add<"photo_tags">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    return queries::tags_json(queries::photo_tags(*conn, photo_id));
  });
  r.add<"assign_tag">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    auto tag_id = args.i64("tagId"_key);
    auto conn = ctx.state.db->lock();
    // The tag is applied to the whole id list in one call under one lock, so other users of the
    // connection cannot come in between.
    queries::assign_tag(*conn, ids, tag_id);
    return nullptr;
  });
  r.add<"unassign_tag">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    auto tag_id = args.i64("tagId"_key);
    auto conn = ctx.state.db->lock();
    queries::unassign_tag(*conn, ids, tag_id);
    return nullptr;
  });
  r.add<"set_tag_parent">([](Context& ctx, const auto& args) -> Json {
    auto tag_id = args.i64("tagId"_key);
    // The parent is optional; an empty one is passed on instead of being replaced by a number such
    // as 0, which could be mistaken for an id.
    auto parent = args.opt_i64("parentTagId"_key);
    auto conn = ctx.state.db->lock();
    queries::set_tag_parent(*conn, tag_id, parent);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
