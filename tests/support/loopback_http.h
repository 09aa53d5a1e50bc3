#pragma once
// Loopback HTTP for tests. LoopbackHttp: a one-connection-at-a-time HTTP/1.1
// server on 127.0.0.1 for client tests that records each request and answers
// with a canned response (or not at all). http_exchange: a raw client for
// server tests that sends bytes and reads the reply until the server closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace glimmerdeck::testkit {

struct RecordedRequest {
  std::string head;  // request line and headers
  std::string body;
};

class LoopbackHttp {
 public:
  // `response` is written verbatim; empty means: read the request, never answer.
  explicit LoopbackHttp(std::string response) : LoopbackHttp(std::vector<std::string>{std::move(response)}) {}
  // Writes the pieces in order with a pause between them, so a client sees
  // them as separate reads (a response head, then body pieces).
  LoopbackHttp(std::vector<std::string> pieces, std::chrono::milliseconds gap = std::chrono::milliseconds(0))
      : pieces_(std::move(pieces)), gap_(gap) {
    for (const auto& p : pieces_) response_ += p;
    // A proxy from the caller's environment must not carry loopback requests.
    ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
    ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("loopback server: bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/report") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::string response(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (wait_readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      RecordedRequest req;
      std::string buf;
      char chunk[65536];
      std::size_t want = std::string::npos;
      while (wait_readable(c)) {
        ssize_t n = ::read(c, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          req.head = buf.substr(0, end);
          want = end + 4;
          auto cl = req.head.find("Content-Length: ");
          if (cl != std::string::npos) want += std::stoul(req.head.substr(cl + 16));
        }
        if (want != std::string::npos && buf.size() >= want) break;
      }
      if (want != std::string::npos) req.body = buf.substr(req.head.size() + 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (!response_.empty()) {
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
          if (i > 0 && gap_.count() > 0) std::this_thread::sleep_for(gap_);
          const std::string& piece = pieces_[i];
          std::size_t off = 0;
          while (off < piece.size()) {
            ssize_t n = ::write(c, piece.data() + off, piece.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
          }
        }
      } else {
        wait_readable(c);  // hold the connection open without answering
      }
      ::close(c);
    }
  }

  std::vector<std::string> pieces_;
  std::chrono::milliseconds gap_{0};
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A reply as read off the wire (the connection ends after it).
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(const std::string& name) const {
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return v;
    return std::nullopt;
  }
  std::size_t header_count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
    return n;
  }
};

// Splits raw reply bytes into status, headers and body (status 0 when the
// bytes hold no status line).
inline HttpReply parse_http_reply(std::string raw) {
  HttpReply r;
  r.raw = std::move(raw);
  auto end = r.raw.find("\r\n\r\n");
  if (r.raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(r.raw.c_str() + 9);
  std::size_t pos = r.raw.find("\r\n") + 2;
  while (pos < end) {
    std::size_t eol = r.raw.find("\r\n", pos);
    std::string line = r.raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  r.body = r.raw.substr(end + 4);
  return r;
}

// Connects to 127.0.0.1:port; -1 on failure. A receive buffer other than 0
// is set before connecting (a small one keeps a slow reader's kernel from
// taking a whole reply at once).
inline int loopback_connect(int port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects to 127.0.0.1:port from the loopback address `from` (127.0.0.x),
// as a client elsewhere on the network would; -1 on failure. Servers that
// count per address see each `from` as a host of its own.
inline int connect_from(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `timeout` passes.
inline std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `request` as raw bytes and reads the reply until the server closes.
inline HttpReply http_exchange(int port, const std::string& request,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  int fd = loopback_connect(port);
  if (fd < 0) throw std::runtime_error("loopback client: connect failed");
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string raw = read_until_closed(fd, timeout);
  ::close(fd);
  return parse_http_reply(std::move(raw));
}

// One request without a body: "{method} {target} HTTP/1.1" with Host and Connection: close.
inline HttpReply http_request(int port, const std::string& method, const std::string& target) {
  return http_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace glimmerdeck::testkit
