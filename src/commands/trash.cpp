// Wrappers of the trash commands.
#include "commands/registry.h"
#include "trash/trash.h"

namespace glimmerdeck::commands {

void register_trash_commands(Registry& r) {
  r.add<"move_to_trash">([](Context& ctx, const auto& args) -> Json {
    std::vector<std::int64_t> ids = args.i64_list("photoIds"_key);
    // The ids are read before the lock is taken, so argument parsing does not hold the database;
    // the whole list is then moved under one lock.
    auto conn = ctx.state.db->lock();
    trash::move_to_trash(*conn, ids);
    return nullptr;
  });
  r.add<"restore_from_trash">([](Context& ctx, const auto& args) -> Json {
    std::vector<std::int64_t> ids = args.i64_list("photoIds"_key);
    auto conn = ctx.state.db->lock();
    trash::restore_from_trash(*conn, ids);
    return nullptr;
  });
  r.add<"empty_trash_now">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    // The answer is built before conn is destroyed, so the lock covers the whole emptying.
    return trash::empty_trash_now(*conn);
  });
}

}  // namespace glimmerdeck::commands
