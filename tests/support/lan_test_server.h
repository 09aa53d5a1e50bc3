#pragma once
// A LAN HTTP server on an ephemeral loopback port, serving on its own thread
// until the object goes.
#include <memory>
#include <thread>
#include <utility>

#include "lan/server.h"

namespace glimmerdeck::testkit {

class LanTestServer {
 public:
  LanTestServer(lan::ServerOptions options, lan::RequestHandler handler)
      : LanTestServer(std::move(options), lan::LanService{std::move(handler), {}}) {}
  LanTestServer(lan::ServerOptions options, lan::LanService service, const char* address = "127.0.0.1:0")
      : server_(lan::HttpServer::bind(address, std::move(options))),
        thread_([this, s = std::move(service)] { server_->serve(s); }) {}
  ~LanTestServer() {
    server_->close();
    thread_.join();
  }
  LanTestServer(const LanTestServer&) = delete;
  LanTestServer& operator=(const LanTestServer&) = delete;
  int port() const { return server_->port(); }
  lan::HttpServer& server() { return *server_; }

 private:
  std::shared_ptr<lan::HttpServer> server_;
  std::thread thread_;
};

}  // namespace glimmerdeck::testkit
