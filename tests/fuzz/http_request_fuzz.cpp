// Feeds arbitrary bytes to the LAN server as one connection's request: the
// HTTP parser, the body reader and the router must never crash or hang.
#include <cstdint>
#include <string_view>

#include "lan/router.h"
#include "lan/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace glimmerdeck::lan;
  static const RequestHandler handler = [](LanRequest& req) {
    if (req.method == "POST") (void)read_whole_body(req, 1u << 20);
    return handle_lan_request(req);
  };
  ServerOptions options;
  options.head_time = std::chrono::milliseconds(200);
  options.transfer_grace = std::chrono::milliseconds(200);
  (void)serve_raw_connection(std::string_view(reinterpret_cast<const char*>(data), size), handler, options);
  return 0;
}
