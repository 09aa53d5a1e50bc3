#pragma once
// One advertisement and browse over a given mDNS transport, with its table
// of discovered peers. The process-wide discovery (discovery.h) holds one;
// tests make their own over an in-memory bus.
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sync/discovery.h"
#include "sync/mdns.h"

namespace glimmerdeck::sync {

inline constexpr const char* kServiceType = "_glimmerdeck._tcp.local.";

class DiscoveryEngine {
 public:
  // Registers the advertisement at `address` (dotted IPv4) and starts
  // browsing. Throws Other "mdns register: {}".
  DiscoveryEngine(std::unique_ptr<mdns::Transport> transport, const DiscoveryInfo& info, const std::string& address,
                  std::chrono::milliseconds query_interval = std::chrono::seconds(20));
  ~DiscoveryEngine();
  std::vector<DiscoveredPeer> snapshot() const;
  // Goodbye and stop.
  void shutdown();

 private:
  void on_event(const mdns::BrowseEvent& e);
  std::string own_id_;
  mutable std::shared_mutex mu_;
  std::map<std::string, DiscoveredPeer> peers_;
  std::unique_ptr<mdns::Daemon> daemon_;
};

}  // namespace glimmerdeck::sync
