/*
 * Keeps one discovery engine per process and, inside it, a table of peers fed by browse events.
 * Starting opens a transport, then builds the engine, whose constructor registers this device
 * before it browses; events then add, replace or remove table entries. g_start_mu covers the
 * process-wide state and mu_ the table, and a process-wide snapshot takes them in that order.
 */
#include "sync/discovery.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/error.h"
#include "lan/local_ip.h"
#include "sync/discovery_engine.h"
#include "sync/mdns.h"
#include "util/text.h"

namespace glimmerdeck::sync {

namespace {

std::mutex g_start_mu;
std::unique_ptr<DiscoveryEngine> g_engine;  // set once by the first successful start
// Remembers an "off" start, so later calls return early without reading the environment again.
bool g_started_off = false;

}  // namespace

std::string lan_instance_name(std::string_view device_id) {
  std::size_t end = 0;
  int chars = 0;
  while (end < device_id.size()) {
    // Bytes of the form 10xxxxxx continue a character, so only the others are counted. The stop
    // comes at the seventh start, which keeps the sixth character's trailing bytes: seven two-byte
    // letters are cut at byte 12.
    if ((static_cast<unsigned char>(device_id[end]) & 0xC0) != 0x80) {
      if (chars == 6) break;
      ++chars;
    }
    ++end;
  }
  return "glimmerdeck-" + std::string(device_id.substr(0, end));
}

nlohmann::ordered_json discovered_peer_json(const DiscoveredPeer& p) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
  nlohmann::ordered_json j;
  j["instance"] = p.instance;
  j["fullname"] = p.fullname;
  j["ip"] = p.ip;
  j["port"] = p.port;
  j["device_id"] = opt(p.device_id);
  j["device_name"] = opt(p.device_name);
  j["public_key"] = opt(p.public_key);
  return j;
}

// ---- DiscoveryEngine ----

DiscoveryEngine::DiscoveryEngine(std::unique_ptr<mdns::Transport> transport, const DiscoveryInfo& info,
                                 const std::string& address, std::chrono::milliseconds query_interval)
    : own_id_(info.device_id) {
  daemon_ = std::make_unique<mdns::Daemon>(std::move(transport), query_interval);
  mdns::Service s;
  s.type = kServiceType;
  s.instance = info.instance_name;
  s.host = info.instance_name + ".local.";
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) == 1) std::memcpy(s.address.data(), &a, 4);
  s.port = info.port;
  s.txt = {{"device_id", info.device_id},
           {"device_name", info.device_name},
           {"public_key", info.public_key},
           {"hub_mode", info.hub ? "1" : "0"}};
  try {
    daemon_->register_service(s);
  } catch (const AppError& e) {
    // A throwing constructor never runs ~DiscoveryEngine, so the daemon is stopped by hand here.
    daemon_->shutdown();
    throw AppError::other("mdns register: " + e.text());
  }
  // Events call on_event on this object, so the table and its mutex are declared ahead of daemon_
  // and are destroyed after it.
  daemon_->browse(kServiceType, [this](const mdns::BrowseEvent& e) { on_event(e); });
}

DiscoveryEngine::~DiscoveryEngine() { shutdown(); }

void DiscoveryEngine::shutdown() {
  if (daemon_) daemon_->shutdown();
}

void DiscoveryEngine::on_event(const mdns::BrowseEvent& e) {
  if (e.kind == mdns::BrowseEvent::ServiceRemoved) {
    std::unique_lock lock(mu_);
    // The table is keyed by device id but a removal is matched by full name, hence the scan.
    std::erase_if(peers_, [&](const auto& kv) { return kv.second.fullname == e.fullname; });
    return;
  }
  auto txt = [&](const char* k) -> std::optional<std::string> {
    auto it = e.resolved.txt.find(k);
    if (it == e.resolved.txt.end()) return std::nullopt;
    // A value that is not UTF-8 reads as empty text.
    if (util::lossy_utf8(it->second) != it->second) return std::string();
    return it->second;
  };
  DiscoveredPeer p;
  p.instance = e.resolved.fullname;
  p.fullname = e.resolved.fullname;
  p.ip = e.resolved.addresses.empty() ? std::string() : e.resolved.addresses.front();
  p.port = e.resolved.port;
  p.device_id = txt("device_id");
  p.device_name = txt("device_name");
  p.public_key = txt("public_key");
  if (!p.device_id) return;                 // not a sync device
  if (*p.device_id == own_id_) return;      // our own advertisement
  std::unique_lock lock(mu_);
  // A device seen again replaces its entry, so a later removal under its former full name finds
  // nothing.
  peers_[*p.device_id] = std::move(p);
}

std::vector<DiscoveredPeer> DiscoveryEngine::snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<DiscoveredPeer> out;
  for (const auto& [k, v] : peers_) out.push_back(v);
  return out;
}

// ---- process-wide ----

std::vector<DiscoveredPeer> discovered_peers_snapshot() {
  std::lock_guard lock(g_start_mu);
  if (!g_engine) return {};
  return g_engine->snapshot();
}

void start_discovery(const DiscoveryInfo& info) { start_discovery(info, mdns::open_udp_transport); }

void start_discovery(const DiscoveryInfo& info, const TransportOpener& open) {
  std::lock_guard lock(g_start_mu);
  if (g_engine || g_started_off) return;
  const char* env = std::getenv("GLIMMERDECK_MDNS");
  if (env && std::string_view(env) == "off") {
    g_started_off = true;
    return;
  }
  std::unique_ptr<mdns::Transport> t;
  try {
    t = open();
  } catch (const AppError& e) {
    throw AppError::other("mdns daemon: " + e.text());
  }
  std::string address = lan::local_ipv4();
  if (address.empty()) address = "0.0.0.0";
  // If opening or construction throws, g_engine stays null and a later call tries again.
  g_engine = std::make_unique<DiscoveryEngine>(std::move(t), info, address);
}

void stop_discovery() {
  std::lock_guard lock(g_start_mu);
  // The engine is kept after its shutdown, so a later start changes nothing and snapshots can
  // still read its table.
  if (g_engine) g_engine->shutdown();
}

}  // namespace glimmerdeck::sync
