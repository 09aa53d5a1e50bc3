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

}  // namespace
}  // namespace glimmerdeck::privacy
