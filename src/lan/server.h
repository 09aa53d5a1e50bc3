#pragma once
// The LAN HTTP server: one listening socket, one network thread that reads
// and writes every connection side by side, and a small pool of threads that
// hand the requests to the handler side by side, each only once its head and
// whole body have arrived. A handler's thread sends what the socket takes of
// the start of its reply (up to a couple of MiB) and never waits: the rest
// is written by the network thread as the client takes it, at most about a
// MiB per connection each time round, so no handler waits on a client, nor
// on another handler, and a client that reads as fast as it can shares the
// network thread with everyone else. Each connection carries
// one request, is closed after its reply, and is held to its own deadlines
// for its head, body and reply. Callers see the records of lan_http.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan/lan_http.h"

namespace glimmerdeck::lan {

struct ServerOptions {
  // The request line and headers must arrive within this time of the
  // connection's first byte; a connection that sends nothing at all is
  // closed after this time too.
  std::chrono::milliseconds head_time{10000};
  // A request body and a reply each get this time plus their bytes at
  // `transfer_rate`, counted from their start and earned only by bytes that
  // actually pass (received, or taken by the client), never reset.
  std::chrono::milliseconds transfer_grace{10000};
  std::uint64_t transfer_rate = 64 * 1024;  // bytes per second
  // A connection that has sent nothing this long after it was accepted is
  // closed as soon as another connection is open.
  std::chrono::milliseconds idle_time{2000};
  // Connections closed at a deadline are logged at most once per period.
  std::chrono::milliseconds warn_interval{60000};
  // Wait after a transient accept failure (descriptors exhausted, …).
  std::chrono::milliseconds accept_backoff{100};
  // Tests: called before each accept; a non-zero errno is taken as that
  // accept's failure.
  std::function<int()> accept_fault;
#if GLIMMERDECK_TEST_HOOKS
  // Tests: told the descriptor of each accepted connection, and the
  // descriptor of each connection the server lets go of (a handler may still
  // hold its socket open).
  std::function<void(int fd)> accepted_hook;
  std::function<void(int fd)> dropped_hook;
#endif
  // The body cap of a service without a head check.
  std::uint64_t body_cap = kPhotoBodyCap;
  // Open connections per remote address and in all. A connection past
  // either cap closes the oldest idle one (no request with the server)
  // under that cap, or is itself closed when there is none. A connection
  // counts until it is closed and its handler, if one has it, is done: a
  // client that resets while its request waits for a handler frees no place.
  std::size_t max_per_address = 16;
  std::size_t max_connections = 256;
  // Requests waiting for a handler thread. One that finds this many waiting
  // is answered 503 with "Retry-After: 1" by the network thread.
  std::size_t max_queued = 64;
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
  // Accepts connections and hands their requests to the handler on the
  // server's handler threads, until the listener fails or close() is
  // called; transient accept failures are retried. Runs the network thread
  // on the calling thread.
  void serve(const LanService& service);
  void serve(const RequestHandler& handler) { serve(LanService{handler, {}, {}}); }
  // Shuts the listener down; serve() returns soon after.
  void close();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Answers one connection whose request bytes are `raw` (the peer then stops
// sending) and returns every byte written back; the head deadline counts
// from the call. Used by tests and the fuzz target to drive the whole
// connection path without a listener.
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

}  // namespace glimmerdeck::lan
