// The duplicate search, answered by the dispatcher on the calling thread.
#include "commands/registry.h"
#include "duplicates/duplicates.h"

namespace glimmerdeck::commands {

void register_duplicates_commands(Registry& r) {
  r.add<"find_duplicates">([](Context& ctx, const auto& args) -> Json {
    auto similarity = args.opt_u32("similarity"_key).value_or(8);
    auto conn = ctx.state.db->lock();
    return duplicates::duplicate_groups_json(duplicates::find_duplicates(*conn, similarity));
  });
}

}  // namespace glimmerdeck::commands
