// One client downloading a large reply as fast as the server can write it
// shares the network thread with everyone else: a request that arrives
// meanwhile is taken after a small part of the rest of the download went
// out, not after all of it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "lan/server.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"

namespace glimmerdeck::lan {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kDownload = 64u << 20;
// Where in the download the second client asks: past what a handler writes
// itself, so the network thread is the one writing.
constexpr std::uint64_t kAskAt = 4u << 20;

struct Download {
  std::atomic<int> client{-1};            // the downloading client's socket
  std::atomic<std::uint64_t> given{0};    // bytes the server took from the body
  std::atomic<std::uint64_t> received{0}; // bytes the client read
  std::atomic<std::int64_t> asked_at{-1}; // `given` when the second client asked
  std::atomic<std::int64_t> taken_at{-1}; // `given` when the server next went to accept
  int port = 0;
  int small = -1;  // the second client's socket

  // Everything the client has been sent so far is read, so that the
  // server's socket always has room: the client is as fast as can be.
  void drain() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      received += static_cast<std::uint64_t>(n);
    }
  }
  void ask_small() {
    small = testkit::loopback_connect(port);
    const std::string req = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(small, req.data(), req.size(), MSG_NOSIGNAL);
  }
};

// The download's body, made as it is sent. Before each piece it empties the
// client's socket; at kAskAt it has the second client ask.
class EagerBody : public ReplyStream {
 public:
  explicit EagerBody(Download& d) : d_(d) {}
  std::uint64_t size() const override { return kDownload; }
  std::size_t read(char* out, std::size_t cap) override {
    d_.drain();
    if (d_.asked_at < 0 && d_.given >= kAskAt) {
      d_.ask_small();
      d_.asked_at = static_cast<std::int64_t>(d_.given.load());
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, kDownload - d_.given));
    std::memset(out, 'x', n);
    d_.given += n;
    return n;
  }

 private:
  Download& d_;
};

TEST(LanFairWrites, ARequestArrivingDuringAFastDownloadIsTakenSoon) {
  Download d;
  ServerOptions opts;
  // Called on the network thread before each accept: how far the download
  // had gone when the server turned to the newcomer.
  opts.accept_fault = [&] {
    if (d.asked_at >= 0 && d.taken_at < 0) d.taken_at = static_cast<std::int64_t>(d.given.load());
    return 0;
  };
  testkit::LanTestServer srv(opts, [&](LanRequest& req) {
    if (req.target == "/big") return LanReply::stream(std::make_unique<EagerBody>(d));
    return LanReply::text(200, "small");
  });
  d.port = srv.port();
  // The client also reads on a thread of its own, with as large a buffer as
  // the system gives.
  d.client = testkit::loopback_connect(d.port, 64 << 20);
  ASSERT_GE(d.client.load(), 0);
  const std::string req = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(d.client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(d.client, buf.data(), buf.size(), 0);
      if (n == 0) return;
      if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      if (n > 0) d.received += static_cast<std::uint64_t>(n);
    }
  });
  reader.join();
  ::close(d.client);
  // The download arrived whole, and so did the small reply.
  EXPECT_GT(d.received.load(), kDownload);
  ASSERT_GE(d.small, 0);
  auto small = testkit::parse_http_reply(testkit::read_until_closed(d.small, 20s));
  ::close(d.small);
  EXPECT_EQ(small.body, "small");
  ASSERT_GE(d.asked_at.load(), 0);
  ASSERT_GE(d.taken_at.load(), d.asked_at.load());
  const std::uint64_t rest = kDownload - static_cast<std::uint64_t>(d.asked_at);
  const std::uint64_t meanwhile = static_cast<std::uint64_t>(d.taken_at - d.asked_at);
  std::printf("the newcomer was taken after %.2f MiB more of the download (%.2f MiB were left)\n",
              static_cast<double>(meanwhile) / (1 << 20), static_cast<double>(rest) / (1 << 20));
  EXPECT_LT(meanwhile, rest / 4);
}

}  // namespace
}  // namespace glimmerdeck::lan
