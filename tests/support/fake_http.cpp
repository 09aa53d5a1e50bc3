/*
 * Serves handler-made HTTP answers on a loopback port from one background thread. The constructor
 * is listening before it starts that thread, so clients can connect as soon as it returns. serve()
 * accepts one connection at a time, and handle() reads the request, records it, asks the handler
 * and writes the answer. mutex_ guards the handler and the recorded requests, which other threads
 * reach through set_handler() and requests(), while stop_ ends both the accept loop and a stalled
 * answer.
 */
#include "support/fake_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace glimmerdeck::testkit {

namespace {

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A "%" with fewer than two characters after it is copied as it stands: "a%41" becomes "aA", but
// "a%4" stays "a%4".
std::string decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += s[i];
  }
  return out;
}

bool send_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
    // up into a failed send instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    default: return "Status";
  }
}

}  // namespace

// The comparison is exact, so `name` must be lower case, as handle() stores the names. The first
// match wins.
std::optional<std::string> FakeRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// The key is compared undecoded and the first match wins. A key without "=" counts as present but
// empty: in "a=1&b", "b" gives "" and "c" gives nullopt.
std::optional<std::string> FakeRequest::query_value(const std::string& key) const {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == key) return eq == std::string::npos ? std::string() : decode(piece.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

FakeResponse FakeResponse::json(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname() below
  // reads back which one it was.
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  // The thread must be joined before the socket is closed, as serve() still polls it until it sees
  // stop_.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string FakeHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

void FakeHttpServer::set_handler(Handler h) {
  std::lock_guard g(mutex_);
  handler_ = std::move(h);
}

void FakeHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle server takes to notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeHttpServer::handle(int fd) {
  std::string data;
  char buf[65536];
  std::size_t header_end;
  // The head may arrive in several pieces, so the search is repeated after each read. Bytes read
  // past the blank line are the start of the body. A client silent for 5 seconds is dropped
  // unrecorded.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  FakeRequest req;
  std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4: "/a?b=1".
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  std::size_t content_length = 0;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    // The last header line has no line break of its own, because `head` stops before the blank
    // line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    pos = e + 2;
  }
  req.body = data.substr(header_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  Handler h;
  {
    // The request is recorded before it is answered, so a client holding its answer will find it
    // in requests(). The handler is copied and called outside the lock, so that it may itself call
    // requests() or set_handler() without deadlock.
    std::lock_guard g(mutex_);
    requests_.push_back(req);
    h = handler_;
  }
  FakeResponse resp = h(req);
  const std::uint64_t size = resp.stream_size ? resp.stream_size : resp.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
  // The length announced is the full size even when stall_after cuts the body short, which keeps
  // the client waiting for the rest.
  out += "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return;
  const std::uint64_t limit = resp.stall_after ? std::min(*resp.stall_after, size) : size;
  if (resp.stream_size) {
    // The pattern repeats every 23 bytes: one buffer serves every offset.
    constexpr std::size_t kChunk = 65536;
    // The 23 spare bytes let a full chunk start at any phase of the pattern. The second chunk, at
    // offset 65536, starts at 65536 % 23 = 9, which is 'j'.
    std::string pattern(kChunk + 23, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = stream_byte(i);
    for (std::uint64_t off = 0; off < limit;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - off));
      if (!send_all(fd, pattern.data() + off % 23, n)) return;
      off += n;
    }
  } else if (!send_all(fd, resp.body.data(), static_cast<std::size_t>(limit))) {
    return;
  }
  if (resp.stall_after) {
    // Hold the connection open until the client gives up.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        // Bytes the client still sends are dropped; a result of 0 or less means that it has gone.
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
      }
    }
  }
}

}  // namespace glimmerdeck::testkit
