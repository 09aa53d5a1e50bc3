#pragma once
// Discovery of sync peers over multicast DNS: this device's advertisement
// ("_glimmerdeck._tcp.local.") and the table of peers seen advertising.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync/discovery_info.h"

namespace glimmerdeck::sync {

namespace mdns {
class Transport;
}

struct DiscoveredPeer {
  std::string instance;
  std::string fullname;
  std::string ip;
  std::uint16_t port = 0;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> public_key;
};
nlohmann::ordered_json discovered_peer_json(const DiscoveredPeer& p);

// A copy of the peer table (empty before discovery starts).
std::vector<DiscoveredPeer> discovered_peers_snapshot();

// The advertised instance: "glimmerdeck-" and the first six characters of
// the device id, counted by code point so a name never ends inside one.
std::string lan_instance_name(std::string_view device_id);

// Opens the network side of discovery (the machine's multicast socket unless
// a test gives an in-memory bus). Throws AppError.
using TransportOpener = std::function<std::unique_ptr<mdns::Transport>()>;

// Starts advertising and browsing once per process; later calls change
// nothing. With GLIMMERDECK_MDNS=off it succeeds without advertising and
// never calls `open`. Throws Other "mdns daemon: {}", "mdns service info: {}",
// "mdns register: {}", "mdns browse: {}".
void start_discovery(const DiscoveryInfo& info);
void start_discovery(const DiscoveryInfo& info, const TransportOpener& open);

// Sends the goodbye (TTL 0) of the advertisement, if any (at process exit).
void stop_discovery();

}  // namespace glimmerdeck::sync
