#pragma once
// The machine's local IPv4 address for share links and the LAN advertisement.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerdeck::lan {

// The first IPv4 address of the first interface (in the system's order)
// that carries the IPv4 default route; "127.0.0.1" when there is none or the
// tables cannot be read.
std::string local_ipv4();

// The choice itself: `route_table` is the text of /proc/net/route and
// `addresses` the (interface, dotted IPv4) pairs in the system's order.
std::string pick_local_ipv4(std::string_view route_table,
                            const std::vector<std::pair<std::string, std::string>>& addresses);

}  // namespace glimmerdeck::lan
