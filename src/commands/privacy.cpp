// Wrappers of the privacy commands: application PIN, locked folder and decoy
// PIN, album passwords and the screen-capture block.
#include "commands/registry.h"
#include "platform/screen_capture.h"
#include "privacy/album_passwords.h"
#include "privacy/pins.h"

namespace glimmerdeck::commands {

void register_privacy_commands(Registry& r) {
  r.add("pin_set", [](Context& ctx, const Args& args) -> Json {
    privacy::pin_set(*ctx.state.db, args.str("pin"));
    return nullptr;
  });
  r.add("pin_verify", [](Context& ctx, const Args& args) -> Json {
    return privacy::pin_verify(*ctx.state.db, args.str("pin"));
  });
  r.add("pin_is_set", [](Context& ctx, const Args&) -> Json { return privacy::pin_is_set(*ctx.state.db); });
  r.add("pin_clear", [](Context& ctx, const Args&) -> Json {
    privacy::pin_clear(*ctx.state.db);
    return nullptr;
  });

  r.add("locked_pin_set", [](Context& ctx, const Args& args) -> Json {
    privacy::locked_pin_set(*ctx.state.db, args.str("pin"));
    return nullptr;
  });
  r.add("locked_pin_verify", [](Context& ctx, const Args& args) -> Json {
    return privacy::locked_pin_verify(*ctx.state.db, args.str("pin"));
  });
  r.add("decoy_set_pin", [](Context& ctx, const Args& args) -> Json {
    privacy::decoy_set_pin(*ctx.state.db, args.str("pin"));
    return nullptr;
  });
  r.add("decoy_check_pin", [](Context& ctx, const Args& args) -> Json {
    return privacy::decoy_check_pin(*ctx.state.db, args.str("pin"));
  });
  r.add("decoy_disable", [](Context& ctx, const Args&) -> Json {
    privacy::decoy_disable(*ctx.state.db);
    return nullptr;
  });
  r.add("set_locked", [](Context& ctx, const Args& args) -> Json {
    auto ids = args.i64_list("photoIds");
    auto value = args.boolean("value");
    privacy::set_locked(*ctx.state.db, ids, value);
    return nullptr;
  });
  r.add("decoy_mark", [](Context& ctx, const Args& args) -> Json {
    auto ids = args.i64_list("photoIds");
    auto visible = args.boolean("visible");
    privacy::decoy_mark(*ctx.state.db, ids, visible);
    return nullptr;
  });

  r.add("album_set_password", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto password = args.str("password");
    privacy::album_set_password(*ctx.state.db, album_id, password);
    return nullptr;
  });
  r.add("album_verify_password", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto password = args.str("password");
    return privacy::album_verify_password(*ctx.state.db, album_id, password);
  });
  r.add("album_clear_password", [](Context& ctx, const Args& args) -> Json {
    privacy::album_clear_password(*ctx.state.db, args.i64("albumId"));
    return nullptr;
  });
  r.add("album_is_protected", [](Context& ctx, const Args& args) -> Json {
    return privacy::album_is_protected(*ctx.state.db, args.i64("albumId"));
  });

  r.add("screenshot_block", [](Context&, const Args& args) -> Json {
    platform::set_window_capture_block(args.boolean("block"));
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
