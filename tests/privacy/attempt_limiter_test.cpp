#include "privacy/attempt_limiter.h"

#include <gtest/gtest.h>

namespace glimmerdeck::privacy {
namespace {

TEST(AttemptLimiter, ChecksInProgressHoldPlacesAndWrongOnesAgeOut) {
  AttemptLimiter limiter;
  const std::int64_t t = 1'700'000'000;
  // Guesses sent side by side: only five are let through to be checked.
  for (int i = 0; i < AttemptLimiter::kMaxAttempts; ++i) EXPECT_TRUE(limiter.begin("a", t));
  EXPECT_FALSE(limiter.begin("a", t));
  EXPECT_TRUE(limiter.begin("b", t));
  // A right one gives its place back; wrong ones keep theirs for the window.
  limiter.end("a", t, false);
  EXPECT_TRUE(limiter.begin("a", t));
  for (int i = 0; i < AttemptLimiter::kMaxAttempts; ++i) limiter.end("a", t + 10, true);
  EXPECT_FALSE(limiter.begin("a", t + 69));
  EXPECT_TRUE(limiter.begin("a", t + 70));
}

// The wait an address is told agrees with when begin() lets it in again,
// and addresses whose guesses all aged out are forgotten.
TEST(AttemptLimiter, RetryAfterSaysWhenAndOldAddressesAreForgotten) {
  AttemptLimiter limiter;
  const std::int64_t t = 1'700'000'000;
  EXPECT_EQ(limiter.retry_after("a", t), 0);
  for (int i = 0; i < AttemptLimiter::kMaxAttempts; ++i) {
    ASSERT_TRUE(limiter.begin("a", t + i));
    limiter.end("a", t + i, true);
  }
  const std::int64_t wait = limiter.retry_after("a", t + 10);
  EXPECT_EQ(wait, 50);
  EXPECT_FALSE(limiter.begin("a", t + 10 + wait - 1));
  EXPECT_TRUE(limiter.begin("a", t + 10 + wait));
  limiter.end("a", t + 10 + wait, false);
  // A hundred addresses guess once each; two windows later, one new guess
  // finds the table holding only itself.
  for (int i = 0; i < 100; ++i) {
    const std::string address = "10.0.0." + std::to_string(i);
    ASSERT_TRUE(limiter.begin(address, t + 100));
    limiter.end(address, t + 100, true);
  }
  EXPECT_GE(limiter.tracked(), 100u);
  ASSERT_TRUE(limiter.begin("b", t + 100 + 2 * AttemptLimiter::kWindow));
  EXPECT_EQ(limiter.tracked(), 1u);
}

}  // namespace
}  // namespace glimmerdeck::privacy
