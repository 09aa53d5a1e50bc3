// Wrappers of the settings store commands.
#include "app_state/settings.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

// Registers the commands that read and write one setting by key. Both read their arguments first
// and then lock the connection; a lookup may find nothing, so its optional result goes through
// opt_json.
void register_settings_commands(Registry& r) {
  r.add<"settings_get">([](Context& ctx, const auto& args) -> Json {
    std::string key = args.str("key"_key);
    auto conn = ctx.state.db->lock();
    return opt_json(app_state::settings_get(*conn, key));
  });
  r.add<"settings_set">([](Context& ctx, const auto& args) -> Json {
    std::string key = args.str("key"_key);
    std::string value = args.str("value"_key);
    auto conn = ctx.state.db->lock();
    app_state::settings_set(*conn, key, value);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
