// The process's one LAN server: started by the first caller that needs it,
// served on a detached thread, and forgotten when its listener fails so that
// the next caller binds a new one.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/logging.h"
#include "lan/router.h"
#include "lan/server.h"

namespace glimmerdeck::lan {

namespace {

struct LanServerSlot {
  std::mutex mutex;
  std::optional<std::uint16_t> port;
  std::shared_ptr<HttpServer> server;
};

// Never destroyed: the detached server thread may outlive static destructors.
LanServerSlot& lan_slot() {
  static auto* s = new LanServerSlot();
  return *s;
}

}  // namespace

std::uint16_t ensure_lan_server() {
  auto& s = lan_slot();
  std::lock_guard lock(s.mutex);
  if (s.port) return *s.port;
  std::shared_ptr<HttpServer> server;
  try {
    server = HttpServer::bind("0.0.0.0:0");
  } catch (const AppError& e) {
    throw AppError::other("share server bind: " + e.text());
  }
  try {
    std::thread([server] {
      try {
        server->serve(LanService{[](LanRequest& req) { return handle_lan_request(req); },
                                 [](LanRequest& req) { return head_lan_request(req); },
                                 [](const LanRequest& req) { return lan_request_only_reads(req); }});
      } catch (const std::exception& e) {
        core::log_panic(e.what());
      } catch (...) {
        core::log_panic("lan server thread failed");
      }
      // The listener is gone: forget its port so the next caller binds again.
      auto& s2 = lan_slot();
      std::lock_guard relock(s2.mutex);
      if (s2.server == server) {
        s2.port.reset();
        s2.server.reset();
      }
    }).detach();
  } catch (const std::system_error& e) {
    throw AppError::other(std::string("share server bind: ") + e.what());
  }
  s.server = server;
  s.port = server->port();
  return *s.port;
}

std::optional<std::uint16_t> lan_server_port() {
  auto& s = lan_slot();
  std::lock_guard lock(s.mutex);
  return s.port;
}

namespace testing {
void fail_lan_listener() {
  std::shared_ptr<HttpServer> server;
  {
    auto& s = lan_slot();
    std::lock_guard lock(s.mutex);
    server = s.server;
  }
  if (server) server->close();
}
}  // namespace testing

}  // namespace glimmerdeck::lan
