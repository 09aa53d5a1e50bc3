/*
 * Switches sync on or off and completes a pairing that may need the other desktop. Switching on
 * stores the setting and loads the identity under one lock, then starts the network side once that
 * lock is gone. Pairing tries the code against the local database first; only a code unknown here
 * leads to an HTTP request to the peer. The peer's answer is compared with what the caller already
 * knew before it is stored, under a newly taken lock.
 */
#include "sync/switch.h"

#include <nlohmann/json.hpp>

#include "lan/server.h"
#include "sync/discovery.h"
#include "sync/http_client.h"
#include "sync/identity.h"
#include "sync/pairing.h"

namespace glimmerdeck::sync {

namespace {

// The error a peer printed, as the same error here.
AppError reprint(const std::string& printed) {
  using K = AppError::Kind;
  for (K k : {K::Db, K::Io, K::Image, K::Exif, K::Json, K::Invalid, K::NotFound, K::Auth, K::Other}) {
    std::string_view prefix = app_error_prefix(k);
    // An empty prefix would match any text, so a kind without one is passed over. The matched
    // prefix is cut off because the kind now carries it; text that matches nothing becomes Other,
    // unchanged.
    if (!prefix.empty() && printed.starts_with(prefix)) return AppError(k, printed.substr(prefix.size()));
  }
  return AppError::other(printed);
}

}  // namespace

void sync_enable(const db::DbHandle& db, bool enabled) {
  DeviceIdentity id;
  {
    auto conn = db->lock();
    conn->execute("INSERT INTO settings (key, value) VALUES ('sync.enabled', ?1) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  std::string_view(enabled ? "1" : "0"));
    if (!enabled) return;
    id = load_or_create_identity(*conn);
  }
  // The server comes first because the advertisement has to carry the port it returns.
  std::uint16_t port = lan::ensure_lan_server();
  start_discovery(DiscoveryInfo{lan_instance_name(id.device_id), port, id.device_id, id.device_name, id.public_key, false});
}

std::int64_t sync_complete_pairing(const db::DbHandle& db, const CompletePairingArgs& a) {
  PeerDescription peer{a.peer_device_id, a.peer_name, a.peer_public_key, a.peer_ip};
  DeviceIdentity own;
  {
    auto conn = db->lock();
    try {
      return complete_pairing(*conn, a.code, peer);
    } catch (const AppError& e) {
      // Only this exact kind and text, with an address to ask, leads on to the peer. Rewording the
      // message in complete_pairing() would cut off the remote path without any compile error.
      if (e.kind() != AppError::Kind::Invalid || e.text() != "Invalid pairing code" || a.peer_ip.empty()) throw;
    }
    own = load_or_create_identity(*conn);
  }
  // The code is the peer's: ask it to accept us, with no lock held.
  std::uint16_t port = 7700;
  for (const auto& d : discovered_peers_snapshot())
    if (d.device_id && *d.device_id == a.peer_device_id) {
      port = d.port;
      break;
    }
  nlohmann::ordered_json body;
  body["code"] = a.code;
  body["peer_device_id"] = own.device_id;
  body["peer_name"] = own.device_name;
  body["peer_public_key"] = own.public_key;
  // The replace handler turns invalid UTF-8, say in a device name, into U+FFFD; the default
  // handler would throw.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  HttpReply r;
  try {
    HttpLimits limits;
    limits.total = std::chrono::seconds(8);
    r = http_request("POST", "http://" + a.peer_ip + ":" + std::to_string(port) + "/sync/pair",
                     {"Content-Type: application/json"}, &text, limits);
  } catch (const AppError& e) {
    throw AppError::other("pair request: " + e.text());
  }
  if (r.status == 400) {
    try {
      auto j = nlohmann::json::parse(r.body);
      // This throw leaves the function, since the handler below takes only JSON exceptions. A body
      // that is not JSON, or has no "error" string, is reprinted whole.
      throw reprint(j.at("error").get<std::string>());
    } catch (const nlohmann::json::exception&) {
      throw reprint(r.body);
    }
  }
  if (r.status != 200) throw AppError::other("pair request: " + http_status_text(r.status));
  std::string their_id, their_name, their_key;
  try {
    auto j = nlohmann::json::parse(r.body);
    their_id = j.at("device_id").get<std::string>();
    their_name = j.at("device_name").get<std::string>();
    their_key = j.at("public_key").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw AppError::other(std::string("pair request: ") + e.what());
  }
  // The reply must name an id and a key. Each is compared only when the caller supplied one, so an
  // empty argument accepts what the peer says.
  if (their_id.empty() || their_key.empty() || (!a.peer_device_id.empty() && their_id != a.peer_device_id) ||
      (!a.peer_public_key.empty() && their_key != a.peer_public_key))
    throw AppError::auth("peer identity mismatch");
  PeerDescription confirmed{their_id, a.peer_name.empty() ? their_name : a.peer_name, their_key, a.peer_ip};
  auto conn = db->lock();
  return upsert_paired_device(*conn, confirmed);
}

}  // namespace glimmerdeck::sync
