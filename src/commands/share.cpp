// Wrappers of the share-link and QR commands.
#include "commands/registry.h"
#include "share/qr.h"
#include "share/shares.h"

namespace glimmerdeck::commands {

// Registers the commands that create, revoke and list shares and draw a QR code. Revoking and
// listing run on a connection locked here, while create_share receives the database handle and is
// called with no lock held.
void register_share_commands(Registry& r) {
  r.add<"create_share">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    // Without a password the optional stays empty and is passed on that way, so create_share can
    // tell "none" from an empty text.
    auto password = args.opt_str("password"_key);
    return share::share_info_json(share::create_share(ctx.state.db, ids, password));
  });
  r.add<"revoke_share">([](Context& ctx, const auto& args) -> Json {
    auto token = args.str("token"_key);
    auto conn = ctx.state.db->lock();
    share::revoke_share(*conn, token);
    return nullptr;
  });
  r.add<"list_shares">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return share::share_list_json(share::list_shares(*conn));
  });
  r.add<"render_qr">([](Context&, const auto& args) -> Json {
    auto url = args.str("url"_key);
    auto dst = args.output("dst"_key);
    auto size = args.u32("sizePx"_key);
    share::render_qr_png(url, dst, size);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
