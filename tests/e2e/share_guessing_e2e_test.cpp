// A share password under guessing from many addresses at once, through the
// real program: the guessers are held to a few wrong passwords a minute each,
// and nobody else waits on them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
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
  auto new_share = [&](int& port) {
    const json info = app.call("create_share", {{"photoIds", {id}}, {"password", password}});
    port = info["port"].get<int>();
    return "/share/" + info["token"].get<std::string>();
  };
  int port = 0;
  const std::string base = new_share(port);
  // Shares nobody has opened yet: opening one with its password hashes it.
  constexpr int kFresh = 6;
  std::vector<std::string> unopened;
  for (int i = 0; i <= kFresh; ++i) unopened.push_back(new_share(port));
  auto is_gallery = [](const HttpReply& r) { return r.status == 200 && r.body.find("Shared Album") != std::string::npos; };

  // A visitor who knows the password opens the gallery before the guessing.
  const std::string visitor = "127.0.0.100";
  auto gallery = request_from(visitor, port, "GET", base + "?pw=" + password);
  ASSERT_EQ(gallery.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gallery.body, m, std::regex("src=\"([^\"]*\\?k=([0-9a-f]{32}))\"")));
  const std::string tile = m[1], key = m[2];
  const std::vector<std::pair<std::string, std::string>> probes_asked = {
      {"GET", base + "?k=" + key}, {"GET", tile}, {"POST", "/sync/ping"}};

  // What "at once" means here and now, measured beside the test: the
  // visitor's requests, and an open that hashes a password, with nobody
  // guessing.
  double unloaded = 0;
  for (int round = 0; round < 3; ++round)
    for (const auto& [method, target] : probes_asked) {
      const auto t0 = Clock::now();
      request_from(visitor, port, method, target);
      unloaded = std::max(unloaded, std::chrono::duration<double>(Clock::now() - t0).count());
    }
  const auto t0 = Clock::now();
  ASSERT_TRUE(is_gallery(request_from("127.0.0.149", port, "GET", unopened[kFresh] + "?pw=" + password)));
  const double one_check = std::chrono::duration<double>(Clock::now() - t0).count();

  // 20 guessers on 10 addresses for 8 s, never the right password.
  constexpr int kGuessers = 20;
  constexpr int kAddresses = 10;
  const auto guess_for = std::chrono::seconds(8);
  auto guesser_address = [](int i) { return fmt::format("127.0.0.{}", 10 + i % kAddresses); };
  std::mutex mu;
  std::map<std::string, std::map<int, int>> statuses;  // address → status → count
  int refusals_without_retry_after = 0;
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
          if (r.status == 429 && !r.header("Retry-After")) ++refusals_without_retry_after;
        } catch (const std::exception&) {
          failed = true;
          return;
        }
      }
    });
  }
  // Meanwhile people who know the password open the shares nobody opened
  // yet, each from a device of its own: every one a gallery, each in the
  // time the checks queued ahead of it can take (one per guessing address
  // and the fresh ones, at the pace measured above with a generous margin).
  const double fresh_bound = 4 * (kAddresses + kFresh + 1) * one_check;
  std::vector<std::pair<int, double>> fresh(kFresh);
  std::thread openers([&] {
    for (int i = 0; i < kFresh; ++i) {
      const auto f0 = Clock::now();
      auto r = request_from(fmt::format("127.0.0.{}", 150 + i), port, "GET", unopened[i] + "?pw=" + password);
      fresh[i] = {is_gallery(r) ? 200 : r.status, std::chrono::duration<double>(Clock::now() - f0).count()};
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  // And the visitor's page, tile and a phone's ping each answer in time.
  const double probe_bound = 10 * unloaded + 2 * one_check;
  std::vector<std::pair<std::string, double>> slow;
  int probes = 0;
  while (Clock::now() - start < guess_for) {
    for (const auto& [method, target] : probes_asked) {
      const auto p0 = Clock::now();
      auto r = request_from(visitor, port, method, target);
      const double took = std::chrono::duration<double>(Clock::now() - p0).count();
      ++probes;
      if (target != "/sync/ping") {
        EXPECT_EQ(r.status, 200) << target;
      }
      EXPECT_GT(r.status, 0) << target;
      if (took > probe_bound) slow.emplace_back(target, took);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  openers.join();
  for (auto& t : guessers) t.join();
  ASSERT_FALSE(failed);
  EXPECT_GT(probes, 20);
  for (const auto& [target, took] : slow) ADD_FAILURE() << target << " took " << took << " s, bound " << probe_bound;
  for (int i = 0; i < kFresh; ++i) {
    EXPECT_EQ(fresh[i].first, 200) << "fresh open " << i;
    EXPECT_LE(fresh[i].second, fresh_bound) << "fresh open " << i << ", one check alone took " << one_check << " s";
  }

  // Each address had its guesses checked at most five times; the rest were
  // refused unchecked, each refusal saying when to try again.
  ASSERT_EQ(statuses.size(), static_cast<std::size_t>(kAddresses));
  EXPECT_EQ(refusals_without_retry_after, 0);
  for (const auto& [address, by_status] : statuses) {
    SCOPED_TRACE(address);
    for (const auto& [status, count] : by_status) EXPECT_TRUE(status == 401 || status == 429) << status;
    EXPECT_LE(by_status.count(401) ? by_status.at(401) : 0, 5);
    EXPECT_GT(by_status.count(429) ? by_status.at(429) : 0, 0);
  }

  // Two guesses of one address sent side by side: the second is refused
  // unchecked while the first waits its turn, so an address may not have
  // used its five checks yet. Guessing on alone, it meets its limit within
  // five more.
  const std::string guesser = guesser_address(0);
  int wrong = 0;
  while (request_from(guesser, port, "GET", base + "?pw=wrong").status == 401) ASSERT_LE(++wrong, 5);
  // Within the minute the right password is refused from an address that
  // guessed, with the time to wait, and let in from one that never did.
  ASSERT_LT(Clock::now() - start, std::chrono::seconds(50));
  auto refused = request_from(guesser, port, "GET", base + "?pw=" + password);
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(refused.header("Retry-After"));
  EXPECT_NE(refused.body.find("Too many wrong passwords from this device. Try again in "), std::string::npos);
  EXPECT_EQ(request_from("127.0.0.200", port, "GET", base + "?pw=" + password).status, 200);
}

}  // namespace
}  // namespace glimmerdeck::testkit
