// The per-share memory of the last password that verified.
#include <gtest/gtest.h>

#include <string>

#include "share/verified_password.h"

namespace glimmerdeck::share {
namespace {

TEST(VerifiedPassword, MatchesOnlyTheExactTextRememberedLast) {
  VerifiedPassword v;
  EXPECT_FALSE(v.matches(""));  // nothing verified yet, not even the empty text
  v.remember("a b&c");
  struct Case {
    std::string offered;
    bool match;
  } cases[] = {
      {"a b&c", true}, {"a b&c ", false}, {"a b&", false}, {"A b&c", false}, {"", false},
      {std::string("a b&c\0", 6), false},
  };
  for (const auto& c : cases) EXPECT_EQ(v.matches(c.offered), c.match) << c.offered;
  v.remember("other");
  EXPECT_FALSE(v.matches("a b&c"));
  EXPECT_TRUE(v.matches("other"));
}

}  // namespace
}  // namespace glimmerdeck::share
