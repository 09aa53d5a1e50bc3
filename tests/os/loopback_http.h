/*
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as the object exists. The thread runs serve(), which reads one request, appends it to requests_
 * under mutex_ and only then writes response_; a client that holds its reply will therefore find
 * its request in requests(). The waits poll in short slices, so that setting stop_ in the
 * destructor ends the thread.
 */
#pragma once
// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 for client tests:
// records each request and answers with a canned response (or not at all).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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
  explicit LoopbackHttp(std::string response) : response_(std::move(response)) {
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
    // The bind asked for port 0, which lets the system choose; getsockname has put the chosen port
    // into addr, in network byte order.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    // The thread polls and accepts on fd_, so it has to be finished before the descriptor is
    // closed.
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path = "/report") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, so a test can look through it while serve() goes on
  // appending.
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
      // A hang-up or an error also gives a positive result, so the read that follows gets to see
      // it.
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
          // With a 100-byte head and "Content-Length: 20", want becomes 104 and then 124 bytes of
          // buf; without that header it stays at 104.
          want = end + 4;
          auto cl = req.head.find("Content-Length: ");
          if (cl != std::string::npos) want += std::stoul(req.head.substr(cl + 16));
        }
        if (want != std::string::npos && buf.size() >= want) break;
      }
      // If the peer closed before the blank line, want is still npos and the request is recorded
      // with an empty head and body.
      if (want != std::string::npos) req.body = buf.substr(req.head.size() + 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (!response_.empty()) {
        std::size_t off = 0;
        while (off < response_.size()) {
          // A write may take only part of the data, so off moves on until the whole response is
          // out.
          ssize_t n = ::write(c, response_.data() + off, response_.size() - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      } else {
        wait_readable(c);  // hold the connection open without answering
      }
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace glimmerdeck::testkit
