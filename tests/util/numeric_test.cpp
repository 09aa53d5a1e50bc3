/*
 * Checks the floating-point to integer conversions, which clamp values out of range to the
 * target's limits and turn NaN into 0; one truncates toward zero, the other rounds halves away
 * from zero.
 */
#include "util/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace glimmerdeck::util {
namespace {

TEST(Numeric, SaturatingConversions) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    std::int32_t cast;
    std::int32_t round;
  };
  // 2147483647.0 is exact in a double and sits right on the upper limit, while 3e9 lies beyond it
  // and is clamped.
  const Case cases[] = {
      {2.7, 2, 3},          {-2.7, -2, -3},         {2.5, 2, 3},
      {-2.5, -2, -3},       {nan, 0, 0},            {inf, INT32_MAX, INT32_MAX},
      {-inf, INT32_MIN, INT32_MIN}, {3e9, INT32_MAX, INT32_MAX}, {-3e9, INT32_MIN, INT32_MIN},
      {2147483647.0, INT32_MAX, INT32_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturate_cast<std::int32_t>(c.in), c.cast) << c.in;
    EXPECT_EQ(saturate_round<std::int32_t>(c.in), c.round) << c.in;
  }
  EXPECT_EQ(saturate_cast<std::uint8_t>(-1.0f), 0);
  EXPECT_EQ(saturate_cast<std::uint8_t>(255.9f), 255);
  EXPECT_EQ(saturate_cast<std::int64_t>(9.3e18f), INT64_MAX);  // float rounds INT64_MAX up
}

}  // namespace
}  // namespace glimmerdeck::util
