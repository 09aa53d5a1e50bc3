// Password shares opened side by side over loopback from several addresses:
// a right password waits its turn at hashing instead of being refused, and
// every refusal says when to try again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "lan/router.h"
#include "share/shares.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"

namespace glimmerdeck::share {
namespace {

using namespace std::chrono_literals;

// Opens password shares through a real server on loopback, giving each simulated device its own
// 127.0.0.x source address so that the per-address rules apply. The fixture creates shares,
// connects the server to the router and revokes the shares at the end. To make requests collide,
// open_at_once installs a hook that holds them at hashing, starts one thread for each request, and
// releases them together once all are accounted for. The hook must be in place before the threads
// start and is removed only after they are joined.
testkit::HttpReply get_from(const std::string& from, int port, const std::string& target) {
  int fd = testkit::connect_from(from, port);
  if (fd < 0) return {};
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // The 30 s passed here is longer than the 20 s for which open_at_once may hold a request at
  // hashing.
  auto reply = testkit::parse_http_reply(testkit::read_until_closed(fd, 30s));
  ::close(fd);
  return reply;
}

// The status alone is not enough: the body must also carry the gallery's text.
bool is_gallery(const testkit::HttpReply& r) {
  return r.status == 200 && r.body.find("Shared Album") != std::string::npos;
}

// A test's server is a local of its body, so it is gone before this fixture revokes the shares and
// releases the database that the server's callbacks use.
class SharePasswords : public ::testing::Test {
 protected:
  SharePasswords() : db_(db::open_database(home_.root() / "lib.db")) {}
  ~SharePasswords() override {
    testing::set_hashing_hook(nullptr);
    auto conn = db_->lock();
    for (const auto& token : tokens_) revoke_share(*conn, token);
  }
  // Returns the page's path, not the bare token; the token is noted for the destructor. The empty
  // photo list still gives a gallery page.
  std::string new_share(const std::string& password) {
    tokens_.push_back(create_share(db_, {}, password).token);
    return "/share/" + tokens_.back();
  }
  lan::LanService service() {
    return {[this](lan::LanRequest& r) { return lan::route_lan_request(r, db_); },
            [this](lan::LanRequest& r) { return lan::route_lan_head(r, db_); },
            [](const lan::LanRequest& r) { return lan::lan_request_only_reads(r); }};
  }

  // Opens each (address, target) at once. Every check that reaches its turn
  // at hashing is held there until all of them have either reached it,
  // wait for it, or been answered, so they all meet a busy moment.
  std::vector<testkit::HttpReply> open_at_once(int port, const std::vector<std::pair<std::string, std::string>>& opens) {
    std::mutex mu;
    std::condition_variable changed;
    std::size_t hashing = 0, answered = 0;
    bool release = false;
    // Runs on the thread that is about to hash. release stays true once set, so a check that gets
    // its turn later passes straight through.
    testing::set_hashing_hook([&] {
      std::unique_lock lock(mu);
      ++hashing;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    // Sized before the threads start, so each writes its own element without the lock and no
    // element moves.
    std::vector<testkit::HttpReply> replies(opens.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < opens.size(); ++i)
      threads.emplace_back([&, i] {
        replies[i] = get_from(opens[i].first, port, opens[i].second);
        std::lock_guard lock(mu);
        ++answered;
        changed.notify_all();
      });
    {
      std::unique_lock lock(mu);
      const auto until = std::chrono::steady_clock::now() + 20s;
      // Two at hashing, three waiting and one answered make 6 and end the loop for six opens.
      // Joining the waiting queue does not signal changed, hence the 5 ms polling, and the
      // deadline lets the threads be released and joined even if the sum is never reached.
      while (hashing + answered + testing::password_checks_waiting() < opens.size() &&
             std::chrono::steady_clock::now() < until)
        changed.wait_for(lock, 5ms);
      // Set under the mutex, so a hook between testing release and going to sleep cannot miss the
      // wake-up.
      release = true;
    }
    changed.notify_all();
    for (auto& t : threads) t.join();
    // The hook refers to locals of this call, so it must not outlive it.
    testing::set_hashing_hook(nullptr);
    return replies;
  }

  // Declared before db_ because members are built in this order and the constructor takes the
  // database path from home_.
  testkit::TempHome home_;
  db::DbHandle db_;
  std::vector<std::string> tokens_;
};

TEST_F(SharePasswords, SixOpensOfOneShareAtOnceAreAllGalleries) {
  testkit::LanTestServer srv({}, service());
  const std::string page = new_share("family 2024");
  std::vector<std::pair<std::string, std::string>> opens;
  for (int i = 0; i < 6; ++i) opens.emplace_back("127.0.0." + std::to_string(20 + i), page + "?pw=family+2024");
  auto replies = open_at_once(srv.port(), opens);
  for (std::size_t i = 0; i < replies.size(); ++i)
    EXPECT_TRUE(is_gallery(replies[i])) << opens[i].first << ": " << replies[i].status;
}

TEST_F(SharePasswords, TwoSharesOpenedAtOnceAreBothGalleries) {
  testkit::LanTestServer srv({}, service());
  const std::string one = new_share("first"), two = new_share("second");
  auto replies = open_at_once(srv.port(), {{"127.0.0.30", one + "?pw=first"}, {"127.0.0.31", two + "?pw=second"}});
  EXPECT_TRUE(is_gallery(replies[0])) << replies[0].status;
  EXPECT_TRUE(is_gallery(replies[1])) << replies[1].status;
}

// An address past its limit is told, in the page and in Retry-After, when
// it may try again; the text and the header agree.
TEST_F(SharePasswords, ALimitedAddressIsToldWhenToTryAgain) {
  testkit::LanTestServer srv({}, service());
  const std::string page = new_share("right");
  // Five wrong passwords are each still answered 401; the sixth request gets 429 even though its
  // password is right.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get_from("127.0.0.40", srv.port(), page + "?pw=wrong").status, 401);
  auto refused = get_from("127.0.0.40", srv.port(), page + "?pw=right");
  EXPECT_EQ(refused.status, 429);
  ASSERT_TRUE(refused.header("Retry-After"));
  const int seconds = std::stoi(*refused.header("Retry-After"));
  EXPECT_GE(seconds, 1);
  EXPECT_LE(seconds, 60);
  // The expected sentence is rebuilt from the header's number, so page and header cannot disagree,
  // including the singular for 1.
  EXPECT_NE(refused.body.find("Too many wrong passwords from this device. Try again in " + std::to_string(seconds) +
                              (seconds == 1 ? " second." : " seconds.")),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find("name=\"pw\""), std::string::npos);
  EXPECT_TRUE(is_gallery(get_from("127.0.0.41", srv.port(), page + "?pw=right")));
}

}  // namespace
}  // namespace glimmerdeck::share
