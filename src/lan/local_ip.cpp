/*
 * Finds the IPv4 address of an interface that carries a default route, falling back to loopback
 * when the system's data cannot be read or nothing matches. The kernel's route table gives the
 * interface names and getifaddrs gives the addresses; the two are joined by name. The choice
 * itself works on plain text and pairs, so it can run without touching the system.
 */
#include "lan/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <set>
#include <sstream>

namespace glimmerdeck::lan {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

// Interfaces of the rows whose destination and mask are 0.0.0.0 and that are up.
std::set<std::string> default_route_interfaces(std::string_view table) {
  std::set<std::string> out;
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    // A row with fewer than eight fields, such as a blank line, is skipped.
    if (!(row >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long f = 0;
    try {
      // Flags are hexadecimal text: "0003" gives 3, whose lowest bit marks the route as up. Text
      // that is no number throws and drops only this row.
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    constexpr unsigned long kRouteUp = 0x1;
    if (dest == "00000000" && mask == "00000000" && (f & kRouteUp)) out.insert(iface);
  }
  return out;
}

}  // namespace

std::string pick_local_ipv4(std::string_view route_table,
                            const std::vector<std::pair<std::string, std::string>>& addresses) {
  auto defaults = default_route_interfaces(route_table);
  if (defaults.empty()) return kLoopback;
  // With several default routes, the order of the addresses decides, not that of the table or its
  // metrics.
  for (const auto& [iface, ip] : addresses)
    if (defaults.count(iface)) return ip;
  return kLoopback;
}

std::string local_ipv4() {
  std::ifstream f("/proc/net/route");
  if (!f) return kLoopback;
  std::stringstream text;
  text << f.rdbuf();
  std::vector<std::pair<std::string, std::string>> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return kLoopback;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface with a null address, so that test must precede reading the
    // family.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    addresses.emplace_back(a->ifa_name, buf);
  }
  ::freeifaddrs(list);
  return pick_local_ipv4(text.str(), addresses);
}

}  // namespace glimmerdeck::lan
