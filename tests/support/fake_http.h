#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: a handler
// per request, every request recorded (method, target, headers, body), and
// answers that may stall or stream large bodies. One connection at a time,
// one request per connection (the answer closes it).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace glimmerdeck::testkit {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before "?"
  std::string query;   // after "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const;
  // The value of a query key (percent-decoded, "+" as blank).
  std::optional<std::string> query_value(const std::string& key) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A long body made on the fly: `stream_size` bytes of a fixed pattern
  // (used instead of `body` when non-zero).
  std::uint64_t stream_size = 0;
  // Sends the headers and this many body bytes, then waits until the client
  // gives up (or the server stops) without closing.
  std::optional<std::uint64_t> stall_after;
  static FakeResponse json(int status, std::string body);
  static FakeResponse text(int status, std::string body);
};

// The byte at `offset` of a streamed body.
inline char stream_byte(std::uint64_t offset) { return static_cast<char>('a' + offset % 23); }

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::vector<FakeRequest> requests() const;
  void set_handler(Handler h);

 private:
  void serve();
  void handle(int fd);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

}  // namespace glimmerdeck::testkit
