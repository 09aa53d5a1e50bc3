// The LAN server under slow, silent and greedy clients on real loopback
// sockets: each is closed at the deadline of its whole head, body or reply,
// silent ones give way to others, and ordinary requests are answered at once
// meanwhile.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/logging.h"
#include "db/connection.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"
#include "lan/router.h"
#include "lan/server.h"
#include "share/shares.h"
#include "support/temp_home.h"
#include "sync/routes_mobile.h"

namespace glimmerdeck::lan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using TestServer = testkit::LanTestServer;

// A server on 127.0.0.1 running on its own thread for one test.
// The real routes (a share page, the sync table) plus two test routes: a
// body read whole as an upload route does, and a large reply.
class Routes {
 public:
  Routes() : db_(db::open_database(home_.root() / "lib.db")), token_(share::create_share(db_, {}, std::nullopt).token) {
    sync::install_mobile_routes();
  }
  ~Routes() {
    auto conn = db_->lock();
    share::revoke_share(*conn, token_);
  }
  std::string share_page() const { return "/share/" + token_; }
  RequestHandler handler() {
    return [this](LanRequest& req) {
      if (req.target == "/test/upload") {
        std::uint64_t sum = 0;
        auto body = read_body_bytes(req, kPhotoBodyCap, [&](std::string_view piece) {
          for (unsigned char c : piece) sum = sum * 31 + c;
        });
        if (!body) return LanReply::text(400, "read err");
        return LanReply::text(200, std::to_string(body->size) + " " + std::to_string(sum));
      }
      if (req.target == "/test/sink") {
        // Read and dropped as it comes, however long it is declared.
        char buf[65536];
        try {
          while (req.body->read_some(buf, sizeof buf) > 0) {
          }
        } catch (const AppError&) {
          return LanReply::text(400, "read err");
        }
        return LanReply::text(200, "ok");
      }
      if (req.target == "/test/big") return LanReply::bytes(200, std::string(8u << 20, 'x'));
      if (req.target == "/test/hold") {
        std::this_thread::sleep_for(1500ms);
        return LanReply::text(200, "held");
      }
      return route_lan_request(req, db_);
    };
  }

 private:
  testkit::TempHome home_;
  db::DbHandle db_;
  std::string token_;
};

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Waits until the server closes `fd` (or `limit` passes); what it sent, and
// when it closed.
struct Closed {
  std::string bytes;
  milliseconds after{};
};
Closed wait_closed(int fd, Clock::time_point since, milliseconds limit) {
  Closed c;
  c.bytes = testkit::read_until_closed(fd, limit);
  c.after = std::chrono::duration_cast<milliseconds>(Clock::now() - since);
  return c;
}

// Sends `piece` every `gap` until the server closes the connection (for at
// most 30 s); returns when that happened, measured from the first piece.
milliseconds trickle_until_closed(int fd, std::string_view first, std::string_view piece, milliseconds gap) {
  auto start = Clock::now();
  send_all(fd, first);
  while (Clock::now() - start < 30s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(gap.count())) > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) break;  // closed (or a reply byte: a failure below)
      ADD_FAILURE() << "a reply to a trickling client";
      break;
    }
    if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
  }
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// How long `method target` takes on `port` now, in milliseconds.
milliseconds time_request(int port, const std::string& method, const std::string& target) {
  auto t0 = Clock::now();
  testkit::http_request(port, method, target);
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
}

// Requests the share page and /sync/ping every `period` until stopped and
// records how long each answer took, and how long the same request took
// right after it on `reference` (an idle server of the same routes): the
// unloaded figure of this machine at that moment.
class Pinger {
 public:
  Pinger(int port, int reference, std::string share, milliseconds period)
      : thread_([this, port, reference, share = std::move(share), period] {
          while (!stop_) {
            auto next = Clock::now() + period;
            for (const auto& [method, target] : {std::pair<std::string, std::string>{"GET", share},
                                                 std::pair<std::string, std::string>{"POST", "/sync/ping"}}) {
              auto t0 = Clock::now();
              auto r = testkit::http_request(port, method, target);
              auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
              const milliseconds unloaded = time_request(reference, method, target);
              std::lock_guard lock(mutex_);
              answers_.push_back({t0, took, unloaded, target, r.status, r.body});
            }
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Pinger() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  struct Answer {
    Clock::time_point sent;
    milliseconds took;
    milliseconds unloaded;  // the same request on the idle reference, right after
    std::string target;
    int status;
    std::string body;
  };
  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::thread thread_;
};

// Collects the server logger's lines while alive.
struct LogCapture {
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  std::shared_ptr<spdlog::logger> log = core::logger("glimmerdeck_lib::lan::server");
  LogCapture() { log->sinks().push_back(sink); }
  ~LogCapture() { log->sinks().pop_back(); }
  int count(std::string_view text) const {
    std::string s = out.str();
    int n = 0;
    for (std::size_t p = 0; (p = s.find(text, p)) != std::string::npos; ++p) ++n;
    return n;
  }
};

// Checks every answer: the share page, and the ping route's own answer to a
// request that names no device, each at once: within `floor`, or ten times
// the unloaded answer measured beside it.
void expect_answered_at_once(const std::vector<Pinger::Answer>& answers, milliseconds floor) {
  ASSERT_FALSE(answers.empty());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    if (answers[i].target == "/sync/ping") {
      EXPECT_EQ(answers[i].status, 401);
      EXPECT_EQ(answers[i].body, "Invalid input: missing X-Glimmerdeck-Device");
    } else {
      EXPECT_EQ(answers[i].status, 200);
    }
    EXPECT_LE(answers[i].took, std::max(floor, 10 * answers[i].unloaded)) << answers[i].unloaded.count();
  }
}

// The slack a time bound allows: ten times the slowest of a few answers of
// `reference` (an idle server of the same routes) measured now, right after
// the sample it bounds, and never under `floor`.
milliseconds slack_beside(int reference, const std::string& share, milliseconds floor) {
  milliseconds slowest{0};
  for (int i = 0; i < 3; ++i)
    slowest = std::max(slowest, time_request(reference, "GET", share) + time_request(reference, "POST", "/sync/ping"));
  return std::max(floor, 10 * slowest);
}

// The connection is no longer open at the server's end (reset or finished).
bool server_ended(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// The deadlines at a fifth of the real time scale: grace and head time 2 s,
// the idle time 400 ms, the rate five times higher.
ServerOptions fifth_scale() {
  ServerOptions opts;
  opts.head_time = 2000ms;
  opts.transfer_grace = 2000ms;
  opts.transfer_rate = 5 * 64 * 1024;
  opts.idle_time = 400ms;
  return opts;
}

// The whole scene at a fifth of the real time scale (grace and head time 2 s,
// the idle time 400 ms, the rate five times higher), so that it runs in
// seconds. Each slow client is cut soon after its own deadline, and ordinary
// requests are answered at once all along (within a second, or ten times an
// unloaded answer on a slow machine).
TEST(LanServerDeadlines, SlowSilentAndGreedyClientsDoNotKeepOthersWaiting) {
  Routes routes;
  TestServer srv(fifth_scale(), routes.handler());
  TestServer reference({}, routes.handler());
  const milliseconds deadline = 2000ms;
  auto slack = [&] { return slack_beside(reference.port(), routes.share_page(), 1000ms); };

  auto start = Clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(testkit::loopback_connect(srv.port()));
  Pinger pinger(srv.port(), reference.port(), routes.share_page(), 200ms);
  // The silent ones give way after the idle time, as others are waiting.
  milliseconds last_silent{};
  for (int fd : silent) {
    auto c = wait_closed(fd, start, 5000ms);
    EXPECT_EQ(c.bytes, "");
    last_silent = std::max(last_silent, c.after);
    ::close(fd);
  }
  EXPECT_LT(last_silent, 400ms + slack());

  // Headers trickled: cut 2 s after the first byte, without a reply.
  milliseconds head_cut{}, head_bound{};
  std::thread heads([&] {
    int fd = testkit::loopback_connect(srv.port());
    head_cut = trickle_until_closed(fd, "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n", 100ms);
    head_bound = deadline + slack();
    ::close(fd);
  });
  // A body of 1000 bytes trickled a byte at a time: cut 2 s (and its bytes'
  // worth) after the handler starts reading it, without a reply.
  int fd = testkit::loopback_connect(srv.port());
  milliseconds body_cut = trickle_until_closed(fd, "POST /test/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n", "b", 100ms);
  const milliseconds body_bound = deadline + slack();
  ::close(fd);

  // Readers of an 8 MiB reply, a byte and a KiB per 100 ms (both far below
  // the rate): cut 2 s (and the bytes they took) after the reply started,
  // however steadily they read.
  struct Reader {
    milliseconds cut;
    std::size_t read;
    milliseconds bound;
  };
  std::vector<Reader> readers;
  for (std::size_t step : {std::size_t{1}, std::size_t{1024}}) {
    fd = testkit::loopback_connect(srv.port(), 4096);  // a small window: the reply is not taken at once
    auto t0 = Clock::now();
    send_all(fd, "GET /test/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::size_t read = 0;
    std::vector<char> buf(step);
    while (!server_ended(fd) && Clock::now() - t0 < 20s) {
      ssize_t n = ::recv(fd, buf.data(), step, MSG_DONTWAIT);
      if (n > 0) read += static_cast<std::size_t>(n);
      std::this_thread::sleep_for(100ms);
    }
    const auto cut = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    readers.push_back({cut, read, deadline + slack()});
    ::close(fd);
  }
  heads.join();

  // Ordinary requests once nothing holds the thread are answered at once.
  std::this_thread::sleep_for(600ms);
  auto quiet_from = Clock::now();
  std::this_thread::sleep_for(600ms);
  pinger.stop();

  EXPECT_GE(head_cut, 1900ms);
  EXPECT_LT(head_cut, head_bound);
  EXPECT_GE(body_cut, 1900ms);
  EXPECT_LT(body_cut, body_bound);
  for (const auto& r : readers) {
    EXPECT_GE(r.cut, 1900ms);
    // The bytes a reader took earn their time at the rate (at most 200 ms here).
    EXPECT_LT(r.cut, r.bound + 200ms);
    EXPECT_LT(r.read, 64u * 1024);  // never the 8 MiB
  }
  auto answers = pinger.answers();
  expect_answered_at_once(answers, 1000ms);
  // The scene is over: the last requests were sent, and answered, after it.
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [&](const auto& a) { return a.sent >= quiet_from; }));
}

// A request that arrives while every handler is busy waits for one and is
// served: the time it waits is the server's, never held against the client
// as silence or as a late head.
TEST(LanServerDeadlines, ARequestWaitingForABusyHandlerIsServed) {
  Routes routes;
  TestServer srv(fifth_scale(), routes.handler());
  std::vector<std::thread> holds;
  std::vector<int> held(4, 0);
  for (std::size_t i = 0; i < held.size(); ++i)
    holds.emplace_back([&, i] { held[i] = testkit::http_request(srv.port(), "GET", "/test/hold").status; });
  std::this_thread::sleep_for(200ms);  // the holds have their handlers
  auto t0 = Clock::now();
  const auto reply = testkit::http_request(srv.port(), "GET", routes.share_page());
  const auto waited = Clock::now() - t0;
  for (auto& t : holds) t.join();
  EXPECT_EQ(reply.status, 200);
  for (int status : held) EXPECT_EQ(status, 200);
  std::printf("the request waited %lld ms for a handler\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(waited).count()));
}

// At the real time scale: twenty silent sockets go within the idle time; a
// body declared as 2 GiB of which 1 kB comes is cut at its deadline (10 s and
// its bytes' worth) and headers trickled beside it 10 s after their first
// byte; a share page and /sync/ping asked every second meanwhile are
// answered at once (within a second, or ten times an unloaded answer). All
// that is logged is one warning.
TEST(LanServerDeadlines, RealDeadlinesCutALargeDeclaredBodyThatNeverComes) {
  Routes routes;
  LogCapture logs;
  TestServer srv({}, routes.handler());
  TestServer reference({}, routes.handler());
  auto slack = [&] { return slack_beside(reference.port(), routes.share_page(), 1000ms); };
  auto start = Clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(testkit::loopback_connect(srv.port()));
  Pinger pinger(srv.port(), reference.port(), routes.share_page(), 1000ms);
  milliseconds last_silent{};
  for (int s : silent) {
    auto c = wait_closed(s, start, 5000ms);
    EXPECT_EQ(c.bytes, "");
    last_silent = std::max(last_silent, c.after);
    ::close(s);
  }
  EXPECT_LT(last_silent, 2000ms + slack());

  milliseconds head_cut{}, head_slack{};
  std::thread heads([&] {
    int fd = testkit::loopback_connect(srv.port());
    head_cut = trickle_until_closed(fd, "GET / HTTP/1.1\r\n", "X-Slow: 1\r\n", 1000ms);
    head_slack = slack();
    ::close(fd);
  });
  // The server sees the trickler's first byte before the body holds it (one
  // still in the listen queue is first seen when it is accepted).
  std::this_thread::sleep_for(300ms);
  int fd = testkit::loopback_connect(srv.port());
  auto t0 = Clock::now();
  send_all(fd, "POST /test/sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2147483648\r\n\r\n" + std::string(1000, 'k'));
  auto body = wait_closed(fd, t0, 30000ms);
  const milliseconds body_slack = slack();
  ::close(fd);
  heads.join();
  pinger.stop();

  EXPECT_EQ(body.bytes, "");
  EXPECT_GE(body.after, 9900ms);
  EXPECT_LT(body.after, 10000ms + 2 * body_slack);
  EXPECT_GE(head_cut, 9900ms);
  EXPECT_LT(head_cut, 10000ms + 2 * head_slack);
  expect_answered_at_once(pinger.answers(), 1000ms);
  EXPECT_EQ(logs.count("lan server: closed the connection from 127.0.0.1:"), 1) << logs.out.str();
}

TEST(LanServerDeadlines, ALargeUploadAtLoopbackSpeedSucceeds) {
  Routes routes;
  TestServer srv({}, routes.handler());
  const std::uint64_t size = 200ull << 20;
  std::string piece(1 << 20, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 7 + i / 4096);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < size / piece.size(); ++i)
    for (unsigned char c : piece) sum = sum * 31 + c;

  int fd = testkit::loopback_connect(srv.port());
  std::thread sender([&] {
    send_all(fd, "POST /test/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    for (std::uint64_t i = 0; i < size / piece.size(); ++i) send_all(fd, piece);
  });
  auto r = testkit::parse_http_reply(testkit::read_until_closed(fd, 120s));
  sender.join();
  ::close(fd);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(size) + " " + std::to_string(sum));
}

}  // namespace
}  // namespace glimmerdeck::lan
