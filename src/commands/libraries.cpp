// Wrappers of the library, full-text search and map point commands.
#include "commands/registry.h"
#include "queries/libraries.h"
#include "queries/search.h"

namespace glimmerdeck::commands {

void register_libraries_commands(Registry& r) {
  r.add<"list_libraries">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return queries::libraries_json(queries::list_libraries(*conn));
  });
  r.add<"create_library">([](Context& ctx, const auto& args) -> Json {
    auto name = args.str("name"_key);
    // `root_path` is the reader that refuses an empty path, so a library cannot be created here
    // without a root.
    auto root_path = args.root_path("rootPath"_key);
    auto conn = ctx.state.db->lock();
    return queries::create_library(*conn, name, root_path);
  });
  // Returns a `Reply` instead of `Json`: the photos are written directly as text, which the
  // dispatcher carries in `Outcome::text`. The lock is held until that text is complete.
  r.add<"search_fts">([](Context& ctx, const auto& args) -> Reply {
    auto query = args.str("query"_key);
    auto limit = args.opt_i64("limit"_key);
    auto conn = ctx.state.db->lock();
    return Reply::text(queries::write_photos(queries::search_fts(*conn, query, limit)));
  });
  r.add<"list_geo_points">([](Context& ctx, const auto& args) -> Json {
    auto limit = args.opt_i64("limit"_key);
    // Reads through the pool, so it does not wait for the main connection's lock.
    return queries::geo_points_json(queries::list_geo_points(*ctx.state.read_pool, limit));
  });
}

}  // namespace glimmerdeck::commands
