// Wrappers of the device-sync commands.
#include "commands/photo_records.h"
#include "commands/registry.h"
#include "sync/discovery.h"
#include "sync/engine.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/routes_mobile.h"
#include "sync/switch.h"

namespace glimmerdeck::commands {

// Registers the commands for pairing devices, listing peers and watching the sync queue, and at
// the same time installs the photo record readers for the mobile route. Most handlers lock the
// connection for a single sync call. Completing a pairing and switching sync on or off receive the
// database handle instead and are called without a lock, and discovered peers come from a snapshot
// that needs no connection here.
void register_sync_commands(Registry& r) {
  // The mobile photo-page route reads its filter and cursor with the same
  // readers as the commands.
  sync::set_photo_record_readers({&read_photo_filter_value, &read_photo_cursor_value});
  r.add<"sync_create_pairing">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    // The identity comes first because the offer carries its device id and public key. Both steps
    // share one lock, so no other user of the connection can act between them.
    auto id = sync::load_or_create_identity(*conn);
    return sync::pairing_offer_json(sync::create_pairing(*conn, id.device_id, id.public_key));
  });
  r.add<"sync_complete_pairing">([](Context& ctx, const auto& args) -> Json {
    // Members of a braced list are evaluated from left to right, so with several bad arguments the
    // first in this order is the one reported.
    sync::CompletePairingArgs a{args.str("code"_key), args.str("peerDeviceId"_key), args.str("peerName"_key),
                                args.str("peerPublicKey"_key), args.str("peerIp"_key)};
    return sync::sync_complete_pairing(ctx.state.db, a);
  });
  r.add<"sync_list_devices">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    // Starting from an explicit array makes the reply [] when no device is paired; a
    // default-constructed JSON value would be null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : sync::list_devices(*conn)) out.push_back(sync::sync_device_json(d));
    return out;
  });
  r.add<"sync_unpair">([](Context& ctx, const auto& args) -> Json {
    auto id = args.str("deviceId"_key);
    auto conn = ctx.state.db->lock();
    sync::unpair(*conn, id);
    return nullptr;
  });
  r.add<"sync_discovered_peers">([](Context&, const auto&) -> Json {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : sync::discovered_peers_snapshot()) out.push_back(sync::discovered_peer_json(p));
    return out;
  });
  r.add<"sync_enable">([](Context& ctx, const auto& args) -> Json {
    sync::sync_enable(ctx.state.db, args.boolean("enabled"_key));
    return nullptr;
  });
  r.add<"sync_status">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return sync::sync_status(*conn);
  });
  r.add<"sync_queue_list">([](Context& ctx, const auto& args) -> Json {
    // Only a missing limit becomes 100. A given one, such as 20, is passed on unchanged.
    auto limit = args.opt_i64("limit"_key).value_or(100);
    auto conn = ctx.state.db->lock();
    return sync::sync_queue_list(*conn, limit);
  });
  r.add<"sync_queue_clear_done">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    // Unlike the other commands that change something under the lock, this one replies with the
    // call's result instead of null.
    return sync::sync_queue_clear_done(*conn);
  });
  r.add<"sync_selective_photos">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return sync::selective_photo_ids(*conn);
  });
}

}  // namespace glimmerdeck::commands
