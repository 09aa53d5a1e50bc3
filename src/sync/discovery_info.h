#pragma once
// What this device advertises on the local network; small, so start-up code
// can name it without the discovery machinery.
#include <cstdint>
#include <string>

namespace glimmerdeck::sync {

struct DiscoveryInfo {
  std::string instance_name;
  std::uint16_t port = 0;
  std::string device_id;
  std::string device_name;
  std::string public_key;
  bool hub = false;
};

}  // namespace glimmerdeck::sync
