// Wrappers of the share-link and QR commands.
#include "commands/registry.h"
#include "share/qr.h"
#include "share/shares.h"
#include "app_state/destination_guard.h"

namespace glimmerdeck::commands {

void register_share_commands(Registry& r) {
  r.add("create_share", [](Context& ctx, const Args& args) -> Json {
    auto ids = args.i64_list("photoIds");
    auto password = args.opt_str("password");
    return share::share_info_json(share::create_share(ctx.state.db, ids, password));
  });
  r.add("revoke_share", [](Context& ctx, const Args& args) -> Json {
    auto token = args.str("token");
    auto conn = ctx.state.db->lock();
    share::revoke_share(*conn, token);
    return nullptr;
  });
  r.add("list_shares", [](Context& ctx, const Args&) -> Json {
    auto conn = ctx.state.db->lock();
    return share::share_list_json(share::list_shares(*conn));
  });
  r.add("render_qr", [](Context& ctx, const Args& args) -> Json {
    auto url = args.str("url");
    auto dst = args.path("dst");
    app_state::check_destination(dst, app_state::protected_files(ctx.state));
    auto size = args.u32("sizePx");
    share::render_qr_png(url, dst, size);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
