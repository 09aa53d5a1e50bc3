// Turns at hashing: slots first, then one waiting place per address in
// arrival order, refused when the queue is full or the wait runs out.
#include "share/password_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace glimmerdeck::share {
namespace {

using namespace std::chrono_literals;

// Waits (in short steps) until `turns` has `n` checks waiting.
bool wait_for_waiting(const PasswordTurns& turns, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (turns.waiting() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PasswordTurns, WaitersAreServedInArrivalOrderOnePerAddress) {
  PasswordTurns turns(1, 2, 10s);
  std::optional<PasswordTurns::Turn> first(turns.take("10.0.0.1"));
  ASSERT_TRUE(*first);
  std::mutex mu;
  std::vector<std::string> served;
  auto waiter = [&](std::string address) {
    auto turn = turns.take(address);
    std::lock_guard lock(mu);
    served.push_back(turn ? address : "refused " + address);
  };
  std::thread b(waiter, "10.0.0.2");
  ASSERT_TRUE(wait_for_waiting(turns, 1));
  // One waiting check per address: a second from the same one is refused at once.
  EXPECT_FALSE(turns.take("10.0.0.2"));
  std::thread c(waiter, "10.0.0.3");
  ASSERT_TRUE(wait_for_waiting(turns, 2));
  // The queue is full.
  EXPECT_FALSE(turns.take("10.0.0.4"));
  first.reset();
  b.join();
  c.join();
  EXPECT_EQ(served, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(turns.waiting(), 0u);
  // Every slot is free again.
  EXPECT_TRUE(turns.take("10.0.0.5"));
}

TEST(PasswordTurns, AWaitThatRunsOutIsRefusedAndLeavesTheQueue) {
  PasswordTurns turns(2, 4, 150ms);
  auto a = turns.take("a");
  auto b = turns.take("b");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_FALSE(turns.take("c"));
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_EQ(turns.retry_seconds(), 1);
}

}  // namespace
}  // namespace glimmerdeck::share
