// The LAN server with every handler held busy, over loopback from several
// addresses: what it admits stays within its caps until the handlers are
// done (clients that send and reset included), a full handler queue is
// answered 503 at once, and nothing it admitted outlives the wait.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/server.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"

namespace glimmerdeck::lan {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Handlers that wait for a release, counting the requests they were given.
struct HeldHandlers {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  int entered = 0;
  std::atomic<int> gets{0}, posts{0};

  LanService service() {
    return {[this](LanRequest& req) {
              if (req.target == "/warm") return LanReply::text(200, "warm");
              (req.method == "POST" ? posts : gets)++;
              std::unique_lock lock(mu);
              ++entered;
              changed.notify_all();
              changed.wait(lock, [&] { return released; });
              return LanReply::text(200, "done " + req.target);
            },
            {},
            [](const LanRequest& req) { return req.method == "GET"; }};
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
};

// Sends `request` from `from`, then resets the connection.
void send_and_reset(const std::string& from, int port, const std::string& request) {
  int fd = testkit::connect_from(from, port);
  if (fd < 0) return;
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

testkit::HttpReply ask(const std::string& from, int port, const std::string& target) {
  int fd = testkit::connect_from(from, port);
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  auto r = testkit::parse_http_reply(testkit::read_until_closed(fd, 20s));
  ::close(fd);
  return r;
}

TEST(LanBusyHandlers, ClientsThatResetStayCountedUntilTheirHandlerIsDone) {
  HeldHandlers held;
  constexpr std::size_t kTotal = 4;
  testkit::LanTestServer srv({.max_per_address = 2, .max_connections = kTotal}, held.service());
  ASSERT_EQ(ask("127.0.0.49", srv.port(), "/warm").status, 200);  // the server is up
  const std::size_t before = open_descriptors();
  // The first request holds a handler; then 200 clients from ten addresses
  // send a request each and reset.
  const int first = testkit::connect_from("127.0.0.50", srv.port());
  const std::string first_request = "GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(first, first_request.data(), first_request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(held.wait_entered(1));
  for (int i = 0; i < 200; ++i)
    send_and_reset("127.0.0." + std::to_string(51 + i % 10), srv.port(),
                   "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The server holds no more sockets than its caps admit, however many came.
  // (Beside them: the first client's own socket, and one the server may be
  // accepting just now to refuse it.)
  EXPECT_LE(open_descriptors(), before + 1 + kTotal + 1);
  held.release();
  EXPECT_EQ(testkit::parse_http_reply(testkit::read_until_closed(first, 20s)).body, "done /first");
  ::close(first);
  // It answers again as soon as the handlers are free and the places their
  // gone clients held are given back (a connection refused meanwhile is
  // closed unanswered, and asked again) ...
  auto r = ask("127.0.0.70", srv.port(), "/after");
  for (int k = 0; k < 200 && r.status == 0; ++k) {
    std::this_thread::sleep_for(10ms);
    r = ask("127.0.0.70", srv.port(), "/after");
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done /after");
  // ... and no request of a client that had gone ran beyond those admitted.
  EXPECT_LE(held.gets.load(), static_cast<int>(kTotal) + 1);
}

TEST(LanBusyHandlers, AFullQueueIsAnswered503AtOnce) {
  HeldHandlers held;
  constexpr int kQueue = 2;
  testkit::LanTestServer srv({.max_queued = kQueue}, held.service());
  // More requests than handler threads (at most four) and queue places.
  constexpr int kAsked = 10;
  std::vector<int> fds;
  for (int i = 0; i < kAsked; ++i) {
    fds.push_back(testkit::connect_from("127.0.0." + std::to_string(80 + i), srv.port()));
    const std::string req = "GET /q" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fds.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(held.wait_entered(2));
  // The refusals come while the handlers are still held.
  std::vector<bool> refused(kAsked);
  int busy = 0;
  for (int i = 0; i < kAsked; ++i) {
    auto r = testkit::parse_http_reply(testkit::read_until_closed(fds[i], 300ms));
    if (r.status == 0) continue;
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("Retry-After"), "1");
    refused[i] = true;
    ++busy;
  }
  EXPECT_GE(busy, kAsked - 4 - kQueue);
  held.release();
  // The others are served in full.
  for (int i = 0; i < kAsked; ++i) {
    if (!refused[i]) {
      auto r = testkit::parse_http_reply(testkit::read_until_closed(fds[i], 20s));
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, "done /q" + std::to_string(i));
    }
    ::close(fds[i]);
  }
}

// A request that changes something runs to the end even when its client
// reset while it waited for a handler.
TEST(LanBusyHandlers, AChangeWhoseClientResetStillRuns) {
  HeldHandlers held;
  testkit::LanTestServer srv({}, held.service());
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(testkit::connect_from("127.0.0." + std::to_string(100 + i), srv.port()));
    const std::string req = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fds.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  ASSERT_TRUE(held.wait_entered(2));
  send_and_reset("127.0.0.110", srv.port(), "POST /change HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the reset has reached the server
  held.release();
  for (int fd : fds) {
    EXPECT_EQ(testkit::parse_http_reply(testkit::read_until_closed(fd, 20s)).status, 200);
    ::close(fd);
  }
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (held.posts == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(held.posts.load(), 1);
}

// One client asking again and again, each time as soon as it has its
// answer, while the network thread is still taking new connections (held
// there, before each accept, until the client has read its answer and sent
// its next request): the connections its earlier, answered requests held do
// not crowd its next one out, whatever the cap per address.
TEST(LanBusyHandlers, AnsweredRequestsMakeRoomBeforeTheLoopCatchesUp) {
  constexpr int kAsks = 4;
  std::vector<int> fds(kAsks, -1);
  std::vector<std::string> replies(kAsks);
  std::mutex mu;
  std::condition_variable changed;
  bool first_sent = false;
  bool first_taken = false;
  int step = 0;  // the last request sent
  ServerOptions opts{.max_per_address = 2};
  std::atomic<int> port{0};
  auto send_get = [&](int i) {
    fds[i] = testkit::loopback_connect(port);
    const std::string req = "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::send(fds[i], req.data(), req.size(), MSG_NOSIGNAL);
  };
  opts.accept_fault = [&] {
    std::unique_lock lock(mu);
    // The first request is in before its connection is taken.
    changed.wait(lock, [&] { return first_sent; });
    if (!first_taken) {
      first_taken = true;  // this accept takes it
    } else if (step < kAsks - 1) {
      // The previous request was taken (and handed to a handler) by the
      // last accept: its answer is read, and the next request sent, before
      // this accept.
      replies[step] = testkit::read_until_closed(fds[step], 20s);
      ::close(fds[step]);
      send_get(++step);
      changed.notify_all();
    }
    return 0;
  };
  testkit::LanTestServer srv(opts, [](LanRequest& req) { return LanReply::text(200, "answer " + req.target); });
  port = srv.port();
  {
    std::lock_guard lock(mu);
    send_get(0);
    first_sent = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return step == kAsks - 1; }));
  }
  replies[kAsks - 1] = testkit::read_until_closed(fds[kAsks - 1], 20s);
  ::close(fds[kAsks - 1]);
  for (int i = 0; i < kAsks; ++i) {
    auto r = testkit::parse_http_reply(replies[i]);
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "answer /n" + std::to_string(i));
  }
}

}  // namespace
}  // namespace glimmerdeck::lan
