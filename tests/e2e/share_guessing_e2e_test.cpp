// A share password under guessing from many addresses at once, through the
// real program: the guessers are held to a few wrong passwords a minute each,
// and nobody else waits on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// One request from the loopback address `from` (127.0.0.x) to the server.
HttpReply request_from(const std::string& from, int port, const std::string& method, const std::string& target) {
  int fd = connect_from(from, port);
  if (fd < 0) throw std::runtime_error("cannot connect from " + from);
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          (method == "POST" ? "Content-Length: 0\r\n" : "") + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw = read_until_closed(fd, std::chrono::seconds(30));
  ::close(fd);
  return parse_http_reply(std::move(raw));
}

TEST(ShareGuessingE2e, GuessersAreLimitedAndNobodyElseWaits) {
  E2eApp app;
  app.call("list_libraries");  // start-up is over: the database exists
  const auto photo = app.home() / "shared.jpg";
  const std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20000, 'p');
  std::ofstream(photo, std::ios::binary) << bytes;
  std::int64_t id = 0;
  {
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    conn.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) "
                 "SELECT 'guessed', id, ?1, 'shared.jpg', ?2 FROM libraries WHERE is_default = 1",
                 photo.string(), static_cast<std::int64_t>(bytes.size()));
    id = conn.last_insert_rowid();
  }
  const std::string password = "4821";
  const json info = app.call("create_share", {{"photoIds", {id}}, {"password", password}});
  const int port = info["port"].get<int>();
  const std::string base = "/share/" + info["token"].get<std::string>();

  // A visitor who knows the password opens the gallery before the guessing.
  const std::string visitor = "127.0.0.100";
  auto gallery = request_from(visitor, port, "GET", base + "?pw=" + password);
  ASSERT_EQ(gallery.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gallery.body, m, std::regex("src=\"([^\"]*\\?k=([0-9a-f]{32}))\"")));
  const std::string tile = m[1], key = m[2];

  // 20 guessers on 10 addresses for 8 s, never the right password.
  constexpr int kGuessers = 20;
  constexpr int kAddresses = 10;
  const auto guess_for = std::chrono::seconds(8);
  auto guesser_address = [](int i) { return fmt::format("127.0.0.{}", 10 + i % kAddresses); };
  std::mutex mu;
  std::map<std::string, std::map<int, int>> statuses;  // address → status → count
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      int n = i * 1000;
      while (Clock::now() - start < guess_for) {
        const std::string guess = fmt::format("{:04}", n++ % 10000);
        if (guess == password) continue;
        try {
          auto r = request_from(guesser_address(i), port, "GET", base + "?pw=" + guess);
          std::lock_guard lock(mu);
          ++statuses[guesser_address(i)][r.status];
        } catch (const std::exception&) {
          failed = true;
          return;
        }
      }
    });
  }
  // Meanwhile the visitor's page, tile and a phone's ping each answer in time.
  std::vector<std::pair<std::string, double>> slow;
  int probes = 0;
  while (Clock::now() - start < guess_for) {
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", base + "?k=" + key}, {"GET", tile}, {"POST", "/sync/ping"}}) {
      const auto t0 = Clock::now();
      auto r = request_from(visitor, port, method, target);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      ++probes;
      if (target != "/sync/ping") {
        EXPECT_EQ(r.status, 200) << target;
      }
      EXPECT_GT(r.status, 0) << target;
      if (took > 1.0) slow.emplace_back(target, took);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  for (auto& t : guessers) t.join();
  ASSERT_FALSE(failed);
  EXPECT_GT(probes, 20);
  for (const auto& [target, took] : slow) ADD_FAILURE() << target << " took " << took << " s";

  // Each address had its guesses checked at most five times; the rest were
  // refused unchecked.
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kAddresses));
  for (const auto& [address, by_status] : statuses) {
    SCOPED_TRACE(address);
    for (const auto& [status, count] : by_status) EXPECT_TRUE(status == 401 || status == 429) << status;
    EXPECT_LE(by_status.count(401) ? by_status.at(401) : 0, 5);
    EXPECT_GT(by_status.count(429) ? by_status.at(429) : 0, 0);
  }

  // Password checks take turns, so a busy moment refuses a guess unchecked:
  // an address may not have used its five checks yet. Guessing on alone, it
  // meets its limit within five more.
  const std::string guesser = guesser_address(0);
  int wrong = 0;
  while (request_from(guesser, port, "GET", base + "?pw=wrong").status == 401) ASSERT_LE(++wrong, 5);
  // Within the minute the right password is refused from an address that
  // guessed, and let in from one that never did.
  ASSERT_LT(Clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(request_from(guesser, port, "GET", base + "?pw=" + password).status, 429);
  EXPECT_EQ(request_from("127.0.0.200", port, "GET", base + "?pw=" + password).status, 200);
}

}  // namespace
}  // namespace glimmerdeck::testkit
