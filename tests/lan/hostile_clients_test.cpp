// The LAN server under a crowd of hostile clients from one address, on real
// loopback sockets at the real time scale: slow bodies, slow heads and idle
// sockets never keep another address waiting, and the per-address cap only
// ever closes connections of the address that passed it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "lan/router.h"
#include "share/shares.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"
#include "sync/routes_mobile.h"

namespace glimmerdeck::lan {
namespace {

using namespace std::chrono_literals;
using testkit::connect_from;
using Clock = std::chrono::steady_clock;


void send_text(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// The server has closed its end (reset or finished).
bool server_ended(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  if (n == 0) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_ESTABLISHED;
}

struct Answer {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{};
};
Answer ask_from(const char* from, int port, const std::string& method, const std::string& target) {
  auto t0 = Clock::now();
  int fd = connect_from(from, port);
  if (fd < 0) return {};
  send_text(fd, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto r = testkit::parse_http_reply(testkit::read_until_closed(fd, 10s));
  ::close(fd);
  return {r.status, r.body, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)};
}

TEST(LanHostileClients, OneAddressCannotKeepAnotherWaitingOrDisplaceIt) {
  testkit::TempHome home;
  auto db = db::open_database(home.root() / "lib.db");
  const auto photo_path = home.root() / "p.jpg";
  const std::string photo_bytes(300 * 1024, 'j');
  std::ofstream(photo_path, std::ios::binary) << photo_bytes;
  std::int64_t photo_id = 0;
  {
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('l', 'L', '/', 1)");
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, extension, mime_type, size_bytes, sha256) "
        "VALUES ('u1', 1, ?1, 'p.jpg', 'jpg', 'image/jpeg', ?2, 'aa')",
        photo_path.string(), static_cast<std::int64_t>(photo_bytes.size()));
    photo_id = conn->query_i64("SELECT id FROM photos WHERE uuid = 'u1'");
  }
  const std::string token = share::create_share(db, {photo_id}, std::nullopt).token;
  sync::install_mobile_routes();
  testkit::LanTestServer srv({}, LanService{[&](LanRequest& r) { return route_lan_request(r, db); },
                                            [&](LanRequest& r) { return route_lan_head(r, db); }});
  const int port = srv.port();
  const std::string page = "/share/" + token;
  const std::string photo = page + "/p/" + std::to_string(photo_id);
  // An idle server of the same routes: the same request asked of it right
  // after each answer gives this machine's unloaded figure at that moment.
  testkit::LanTestServer reference({}, LanService{[&](LanRequest& r) { return route_lan_request(r, db); },
                                                  [&](LanRequest& r) { return route_lan_head(r, db); }});
  // Answers come at once: within a second, or ten times the unloaded answer.
  auto expect_at_once = [&](const Answer& a, const std::string& method, const std::string& target, int round) {
    const auto unloaded = ask_from("127.0.0.2", reference.port(), method, target).took;
    EXPECT_LT(a.took, std::max<std::chrono::milliseconds>(1000ms, 10 * unloaded))
        << target << " in round " << round << ", unloaded " << unloaded.count() << " ms";
  };

  // Heads begun from another address before the crowd comes.
  std::vector<int> neighbours;
  for (int i = 0; i < 4; ++i) {
    neighbours.push_back(connect_from("127.0.0.3", port));
    send_text(neighbours.back(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }

  // The crowd from 127.0.0.1: 6 slow pairing bodies, 20 slow heads, 30 idle
  // sockets, each trickler sending a byte or a line every 0.5 s.
  std::vector<int> bodies, heads, idle;
  for (int i = 0; i < 6; ++i) {
    bodies.push_back(connect_from("127.0.0.1", port));
    send_text(bodies.back(), "POST /sync/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n{");
  }
  for (int i = 0; i < 20; ++i) {
    heads.push_back(connect_from("127.0.0.1", port));
    send_text(heads.back(), "GET / HTTP/1.1\r\n");
  }
  for (int i = 0; i < 30; ++i) idle.push_back(connect_from("127.0.0.1", port));
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    while (!stop) {
      std::this_thread::sleep_for(500ms);
      for (int fd : bodies) send_text(fd, "x");
      for (int fd : heads) send_text(fd, "X-Slow: 1\r\n");
    }
  });

  // Meanwhile another address is answered at once, again and again.
  std::vector<Answer> answers;
  for (int round = 0; round < 4; ++round) {
    auto p = ask_from("127.0.0.2", port, "GET", page);
    EXPECT_EQ(p.status, 200);
    EXPECT_NE(p.body.find("/p/" + std::to_string(photo_id)), std::string::npos);
    expect_at_once(p, "GET", page, round);
    auto f = ask_from("127.0.0.2", port, "GET", photo);
    EXPECT_EQ(f.status, 200);
    EXPECT_TRUE(f.body == photo_bytes);
    expect_at_once(f, "GET", photo, round);
    auto s = ask_from("127.0.0.2", port, "POST", "/sync/ping");
    EXPECT_EQ(s.status, 401);  // the route's own answer to a request without a device
    EXPECT_EQ(s.body, "Invalid input: missing X-Glimmerdeck-Device");
    expect_at_once(s, "POST", "/sync/ping", round);
    std::this_thread::sleep_for(300ms);
  }

  // The crowd holds at most its address's share of connections.
  int open = 0;
  for (const auto* group : {&bodies, &heads, &idle})
    for (int fd : *group) open += !server_ended(fd);
  EXPECT_LE(open, 16);
  // The neighbours' connections were never closed for the crowd: their heads
  // complete now and are answered.
  for (int fd : neighbours) {
    EXPECT_FALSE(server_ended(fd));
    send_text(fd, "\r\n");
    auto r = testkit::parse_http_reply(testkit::read_until_closed(fd, 5s));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GlimmerDeck LAN");
    ::close(fd);
  }
  stop = true;
  trickler.join();
  for (const auto* group : {&bodies, &heads, &idle})
    for (int fd : *group) ::close(fd);
  auto conn = db->lock();
  share::revoke_share(*conn, token);
}

}  // namespace
}  // namespace glimmerdeck::lan
