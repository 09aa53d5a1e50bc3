// Wrappers of the privacy commands: application PIN, locked folder and decoy
// PIN, album passwords and the screen-capture block.
#include "commands/registry.h"
#include "platform/screen_capture.h"
#include "privacy/album_passwords.h"
#include "privacy/pins.h"

namespace glimmerdeck::commands {

// Registers the commands for PINs, the locked folder, the decoy view, album passwords and the
// capture block. Apart from the capture block, each handler passes the database object itself to a
// privacy function and takes no lock, so any locking is left to that function. Commands that set,
// clear or mark something reply with null; those that verify or ask for a state reply with the
// function's result.
void register_privacy_commands(Registry& r) {
  r.add<"pin_set">([](Context& ctx, const auto& args) -> Json {
    privacy::pin_set(*ctx.state.db, args.str("pin"_key));
    return nullptr;
  });
  r.add<"pin_verify">([](Context& ctx, const auto& args) -> Json {
    // The outcome of the check is the reply value. A handler that returns normally has therefore
    // not shown that the PIN matched; the caller has to look at the value.
    return privacy::pin_verify(*ctx.state.db, args.str("pin"_key));
  });
  r.add<"pin_is_set">([](Context& ctx, const auto&) -> Json { return privacy::pin_is_set(*ctx.state.db); });
  r.add<"pin_clear">([](Context& ctx, const auto&) -> Json {
    privacy::pin_clear(*ctx.state.db);
    return nullptr;
  });

  r.add<"locked_pin_set">([](Context& ctx, const auto& args) -> Json {
    privacy::locked_pin_set(*ctx.state.db, args.str("pin"_key));
    return nullptr;
  });
  r.add<"locked_pin_verify">([](Context& ctx, const auto& args) -> Json {
    return privacy::locked_pin_verify(*ctx.state.db, args.str("pin"_key));
  });
  r.add<"decoy_set_pin">([](Context& ctx, const auto& args) -> Json {
    privacy::decoy_set_pin(*ctx.state.db, args.str("pin"_key));
    return nullptr;
  });
  r.add<"decoy_check_pin">([](Context& ctx, const auto& args) -> Json {
    return privacy::decoy_check_pin(*ctx.state.db, args.str("pin"_key));
  });
  r.add<"decoy_disable">([](Context& ctx, const auto&) -> Json {
    privacy::decoy_disable(*ctx.state.db);
    return nullptr;
  });
  r.add<"set_locked">([](Context& ctx, const auto& args) -> Json {
    // Reading into separate locals fixes the order. Function arguments may be evaluated in any
    // order, so reading both inside the call would leave open which of two bad arguments is
    // reported.
    auto ids = args.i64_list("photoIds"_key);
    auto value = args.boolean("value"_key);
    privacy::set_locked(*ctx.state.db, ids, value);
    return nullptr;
  });
  r.add<"decoy_mark">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    // One command serves both directions: the flag is handed on with the ids, so there is no
    // separate command to unmark photos.
    auto visible = args.boolean("visible"_key);
    privacy::decoy_mark(*ctx.state.db, ids, visible);
    return nullptr;
  });

  r.add<"album_set_password">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    auto password = args.str("password"_key);
    privacy::album_set_password(*ctx.state.db, album_id, password);
    return nullptr;
  });
  r.add<"album_verify_password">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    auto password = args.str("password"_key);
    // As with the PINs, the result is returned as a value and not turned into an error here.
    return privacy::album_verify_password(*ctx.state.db, album_id, password);
  });
  r.add<"album_clear_password">([](Context& ctx, const auto& args) -> Json {
    privacy::album_clear_password(*ctx.state.db, args.i64("albumId"_key));
    return nullptr;
  });
  r.add<"album_is_protected">([](Context& ctx, const auto& args) -> Json {
    return privacy::album_is_protected(*ctx.state.db, args.i64("albumId"_key));
  });

  // The only handler here that needs no database: it leaves the context unnamed and passes the
  // flag straight to the platform layer.
  r.add<"screenshot_block">([](Context&, const auto& args) -> Json {
    platform::set_window_capture_block(args.boolean("block"_key));
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
