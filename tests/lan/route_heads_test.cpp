// The LAN server's real routes as a stranger on the network meets them, over
// loopback sockets: each request head is judged before its body is read
// (framing, Host, path, credentials), and a handler that takes its time
// keeps nobody else waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "lan/router.h"
#include "share/shares.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"
#include "sync/routes.h"
#include "sync/routes_mobile.h"

namespace glimmerdeck::lan {
namespace {

using namespace std::chrono_literals;
using testkit::connect_from;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A library with one share, served by the real routes plus a test route
// that holds its handler thread until the test lets it go.
class LanRoutes : public ::testing::Test {
 protected:
  LanRoutes()
      : db_(db::open_database(home_.root() / "lib.db")), token_(share::create_share(db_, {}, std::nullopt).token) {
    sync::install_mobile_routes();
    sync::install_sync_routes();
  }
  ~LanRoutes() override {
    auto conn = db_->lock();
    share::revoke_share(*conn, token_);
  }
  LanService service() {
    return {[this](LanRequest& r) {
              if (r.target == "/test/hold") {
                std::unique_lock lock(hold_mutex_);
                held_ = true;
                hold_changed_.notify_all();
                hold_changed_.wait(lock, [&] { return released_; });
                return LanReply::text(200, "held");
              }
              return route_lan_request(r, db_);
            },
            [this](LanRequest& r) { return route_lan_head(r, db_); }};
  }
  // Waits until the hold's handler runs; false after 20 s.
  bool wait_held() {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, 20s, [&] { return held_; });
  }
  void release_hold() {
    {
      std::lock_guard lock(hold_mutex_);
      released_ = true;
    }
    hold_changed_.notify_all();
  }
  std::string share_page() const { return "/share/" + token_; }

  testkit::TempHome home_;
  db::DbHandle db_;
  std::string token_;
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool held_ = false, released_ = false;
};


struct Timed {
  testkit::HttpReply reply;
  milliseconds took{};
};
Timed get_from(const std::string& from, int port, const std::string& target) {
  auto t0 = Clock::now();
  int fd = connect_from(from, port);
  if (fd < 0) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  Timed t{testkit::parse_http_reply(testkit::read_until_closed(fd, 20s)), {}};
  t.took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
  ::close(fd);
  return t;
}

// Each raw head gets its one status. Heads that declare a body never send a
// byte of it: those the server would have to read before answering would
// get no answer within the wait.
TEST_F(LanRoutes, EachRawRequestGetsItsOneStatus) {
  testkit::LanTestServer srv({}, service());
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string big = "Content-Length: 16777216\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  // A shared photo, to ask with every method.
  const auto photo_path = home_.root() / "p.jpg";
  const std::string photo_bytes(5000, 'j');
  std::ofstream(photo_path, std::ios::binary) << photo_bytes;
  std::int64_t photo_id = 0;
  {
    auto conn = db_->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('l', 'L', '/', 1)");
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, extension, mime_type, size_bytes, sha256) "
        "VALUES ('u1', 1, ?1, 'p.jpg', 'jpg', 'image/jpeg', ?2, 'aa')",
        photo_path.string(), static_cast<std::int64_t>(photo_bytes.size()));
    photo_id = conn->last_insert_rowid();
  }
  const std::string photo_token = share::create_share(db_, {photo_id}, std::nullopt).token;
  const std::string photo = "/share/" + photo_token + "/p/" + std::to_string(photo_id);
  auto get_with_host = [](const std::string& target, const std::string& value) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + value + "\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body = "-";  // "-": not checked
  };
  const std::vector<Case> cases = {
      // Host: exactly one, well formed, whatever name it gives.
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"a router's name", get_with_host("/", "pc.fritz.box"), 200},
      {"a .localdomain name", get_with_host("/", "nas.localdomain"), 200},
      {"a .home name with a port", get_with_host("/", "photos.home:8080"), 200},
      {"a public name with a port, port-forwarded", get_with_host(share_page(), "photos.example.com:8443"), 200},
      {"a .local name", get_with_host("/", "desk.local:8080"), 200},
      {"this machine's name", get_with_host("/", name), 200},
      {"an IPv6 literal", get_with_host("/", "[::1]:8080"), 200},
      {"an IPv4 address", get_with_host("/", "192.168.1.20"), 200},
      {"a space in the name", get_with_host("/", "pc fritz.box"), 400},
      {"an unclosed IPv6 literal", get_with_host("/", "[::1"), 400},
      {"a port past 65535", get_with_host("/", "pc.fritz.box:65536"), 400},
      {"user info", get_with_host("/", "me@pc.fritz.box"), 400},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
      {"a folded header line", "GET / HTTP/1.1\r\n" + host + "X-Note: one\r\n two\r\n\r\n", 400},
      {"a header folded with a tab", "GET / HTTP/1.1\r\nX-Note: one\r\n\ttwo\r\n" + host + "\r\n", 400},
      // Methods on a shared photo: read, or 405.
      {"GET a shared photo", "GET " + photo + " HTTP/1.1\r\n" + host + "\r\n", 200, photo_bytes},
      {"HEAD a shared photo", "HEAD " + photo + " HTTP/1.1\r\n" + host + "\r\n", 200, ""},
      {"TRACE a shared photo", "TRACE " + photo + " HTTP/1.1\r\n" + host + "\r\n", 405},
      {"OPTIONS a shared photo", "OPTIONS " + photo + " HTTP/1.1\r\n" + host + "\r\n", 405},
      {"PUT a shared photo", "PUT " + photo + " HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 405},
      {"DELETE a shared photo", "DELETE " + photo + " HTTP/1.1\r\n" + host + "\r\n", 405},
      {"POST to a share, 16 MB", "POST " + share_page() + " HTTP/1.1\r\n" + host + big + "\r\n", 405},
      // Framing. Each of these would be answered 200 by the banner were it let through.
      {"TE gzip, chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"TE xchunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: xchunked\r\n\r\n", 501},
      {"TE chunked, identity", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
       501},
      {"TE in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"CL with TE", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two different CLs", "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcde", 400},
      {"POST /nothing, 16 MB", "POST /nothing HTTP/1.1\r\n" + host + big + "\r\n", 404},
      {"POST /sync/manifest, 16 MB", "POST /sync/manifest HTTP/1.1\r\n" + host + big + "\r\n", 401},
      {"pairing past its cap", "POST /sync/pair HTTP/1.1\r\n" + host + "Content-Length: 65537\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = testkit::loopback_connect(srv.port());
    ASSERT_GE(fd, 0);
    (void)!::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    // The client keeps its side open: an answer comes from the head alone.
    auto reply = testkit::parse_http_reply(testkit::read_until_closed(fd, 5s));
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << reply.raw.substr(0, 120);
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "GET, HEAD");
    }
    if (c.body != "-") {
      EXPECT_TRUE(reply.body == c.body);
      EXPECT_EQ(reply.header("Content-Length"), std::to_string(photo_bytes.size()));
    }
  }
  auto conn = db_->lock();
  share::revoke_share(*conn, photo_token);
}

// While one handler is held, share pages asked from other addresses are
// answered. The hold ends only after they were: a page that had to wait for
// it would get no answer at all (its read gives up after 20 s), so no clock
// decides the outcome.
TEST_F(LanRoutes, AHandlerHeldBusyKeepsNoOneElseWaiting) {
  testkit::LanTestServer srv({}, service());
  Timed held;
  std::thread holder([&] { held = get_from("127.0.0.9", srv.port(), "/test/hold"); });
  // On every way out (an assertion too) the hold is let go, then joined.
  struct Finish {
    std::function<void()> run;
    ~Finish() { run(); }
  } finish{[&] {
    release_hold();
    if (holder.joinable()) holder.join();
  }};
  ASSERT_TRUE(wait_held());
  for (int round = 0; round < 3; ++round) {
    for (int a = 3; a < 7; ++a) {
      auto t = get_from("127.0.0." + std::to_string(a), srv.port(), share_page());
      ASSERT_EQ(t.reply.status, 200) << "round " << round << " from 127.0.0." << a;
    }
  }
  release_hold();
  holder.join();
  EXPECT_EQ(held.reply.status, 200);
  EXPECT_EQ(held.reply.body, "held");
}

}  // namespace
}  // namespace glimmerdeck::lan
