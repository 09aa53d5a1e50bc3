#pragma once
// The LAN HTTP server: one listening socket, one connection at a time, each
// connection carrying one request and closed after its reply. The HTTP
// library stays inside server.cpp; callers see the records of lan_http.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "share/lan_http.h"

namespace glimmerdeck::share {

struct ServerOptions {
  // A client that sends nothing for this long (while its request head is
  // outstanding, or between body or reply chunks) is dropped.
  std::chrono::milliseconds read_timeout{30000};
  // Wait after a transient accept failure (descriptors exhausted, …).
  std::chrono::milliseconds accept_backoff{100};
  // Tests: called before each accept; a non-zero errno is taken as that
  // accept's failure.
  std::function<int()> accept_fault;
};

class HttpServer {
 public:
  // Binds and listens on "a.b.c.d:port" (port 0: the system picks one).
  // Throws AppError Other with the cause's text.
  static std::shared_ptr<HttpServer> bind(std::string_view address, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts and answers connections one after another until the listener
  // fails or close() is called; transient accept failures are retried.
  void serve(const RequestHandler& handler);
  // Shuts the listener down; serve() returns soon after.
  void close();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Answers one connection whose request bytes are `raw` (the peer then stops
// sending) and returns every byte written back. Used by tests and the fuzz
// target to drive the whole connection path without a listener.
std::string serve_raw_connection(std::string_view raw, const RequestHandler& handler, ServerOptions options = {});

// Starts the process's LAN server on every IPv4 interface if it is not
// running, and returns its port. Concurrent callers share one server. Throws
// AppError Other "share server bind: {}". If the listener later fails, the
// port is cleared so that the next call binds again.
std::uint16_t ensure_lan_server();
// The running server's port, if any.
std::optional<std::uint16_t> lan_server_port();

namespace testing {
// Closes the running LAN server's listener as a failed accept would.
void fail_lan_listener();
}  // namespace testing

}  // namespace glimmerdeck::share
