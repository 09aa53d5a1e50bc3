#pragma once
// Float to integer conversions that never hit undefined behaviour: a value
// outside the target's range is out of range for a plain cast, so every such
// conversion in the program goes through here.
#include <cmath>
#include <concepts>
#include <limits>

namespace glimmerdeck::util {

// Truncates toward zero and saturates at the target's limits; NaN gives 0.
template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F value) {
  if (std::isnan(value)) return 0;
  constexpr F lo = static_cast<F>(std::numeric_limits<I>::min());
  // The largest representable bound of I may round up in F; compare with >=.
  constexpr F hi = static_cast<F>(std::numeric_limits<I>::max());
  if (value <= lo) return std::numeric_limits<I>::min();
  if (value >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

// Rounds half away from zero, then saturates like saturate_cast.
template <std::integral I, std::floating_point F>
constexpr I saturate_round(F value) {
  if (std::isnan(value)) return 0;
  return saturate_cast<I>(std::round(value));
}

}  // namespace glimmerdeck::util
