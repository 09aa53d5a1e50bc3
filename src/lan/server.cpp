// The LAN server's listener and its loop (see event_loop.h).
#include "lan/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "lan/event_loop.h"

namespace glimmerdeck::lan {

// State shared by the thread in serve() and the one calling close(); the mutex guards `loop`. The
// listener's descriptor stays open until the HttpServer is destroyed: close() only shuts it down.
struct HttpServer::Impl {
  int listener = -1;
  ServerOptions options;
  std::mutex mutex;
  ServerLoop* loop = nullptr;  // while serving
  std::atomic<bool> closed{false};
  ~Impl() {
    if (listener >= 0) ::close(listener);
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

namespace {

// "a.b.c.d:port" with a decimal port of at most 65535.
std::optional<sockaddr_in> parse_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string ip(address.substr(0, colon));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  unsigned port = 0;
  for (char c : address.substr(colon + 1)) {
    // Testing the value so far before each further digit prevents overflow: "700000" stops at its
    // sixth digit, with port at 70000, while "70000" runs out of digits and is refused after the
    // loop.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

}  // namespace

std::shared_ptr<HttpServer> HttpServer::bind(std::string_view address, ServerOptions options) {
  auto sa = parse_address(address);
  if (!sa) throw AppError::other("invalid socket address");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Child processes (ffmpeg, …) must not inherit the listener; accepting
  // never blocks (the network thread waits in epoll).
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listener < 0) throw AppError::other(std::strerror(errno));
  int one = 1;
  ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A throw here destroys `impl`, whose destructor closes the socket.
  if (::bind(impl->listener, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa) != 0 ||
      ::listen(impl->listener, SOMAXCONN) != 0)
    throw AppError::other(std::strerror(errno));
  // With port 0 only the system knows the port it picked, so the bound address is read back.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    throw AppError::other(std::strerror(errno));
  std::shared_ptr<HttpServer> server(new HttpServer(std::move(impl)));
  server->port_ = ntohs(local.sin_port);
  return server;
}

void HttpServer::close() {
  // One lock covers setting `closed` and reading `loop`: a close() that comes before serve()
  // registers its loop makes serve() return at once, and a later one finds the loop and stops it.
  std::lock_guard lock(impl_->mutex);
  impl_->closed = true;
  if (impl_->loop) impl_->loop->stop();
  // Accepting then fails with EINVAL.
  ::shutdown(impl_->listener, SHUT_RDWR);
}

void HttpServer::serve(const LanService& service) {
  ServerLoop loop(impl_->listener, impl_->options, service);
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->loop = &loop;
  }
  loop.run();
  // Cleared while the loop still exists, so a concurrent close() either finishes its stop() first
  // or finds null.
  std::lock_guard lock(impl_->mutex);
  impl_->loop = nullptr;
}

std::string serve_raw_connection(std::string_view raw, const RequestHandler& handler, ServerOptions options) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw AppError::from_errno(errno, "socketpair");
  // A second thread plays the client so that both directions move at once; on one thread, a large
  // request or reply could fill the socket's buffer and block for good.
  std::string input(raw);
  std::string output;
  // The client side writes the request, then reads everything back.
  std::thread client([fd = sv[1], &input, &output] {
    std::size_t off = 0;
    while (off < input.size()) {
      // If the server closes early, MSG_NOSIGNAL gives an error instead of SIGPIPE, and the thread
      // goes on to read the reply.
      ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
  });
  {
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // The block destroys the loop before the join, because the client thread reads until the
    // server's end is closed.
    ServerLoop loop(-1, std::move(options), LanService{handler, {}});
    loop.adopt(sv[0]);  // the loop owns it from here
    loop.run();
  }
  client.join();
  ::close(sv[1]);
  return output;
}

}  // namespace glimmerdeck::lan
