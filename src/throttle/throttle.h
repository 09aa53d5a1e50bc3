#pragma once
// The CPU throttle point that long background loops (imports, the AI job
// queue) call between items. It sleeps when the system's total CPU load is
// above the user's ceiling, so background work never saturates the machine.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/cpu_load.h"

namespace glimmerdeck::throttle {

// The user's throttle choice; in memory only (the front end sends it after
// each start). max_cpu_pct is at most 100.
struct ThrottleSettings {
  std::uint32_t max_cpu_pct = 60;
  bool pause_on_battery = true;
};

// Ceilings above this switch throttling off.
inline constexpr std::uint32_t kThrottleOffAbove = 94;
inline constexpr std::chrono::milliseconds kMeasureInterval{800};
inline constexpr std::chrono::milliseconds kMaxThrottleSleep{250};
// Sleeps of this length or shorter are not worth taking.
inline constexpr std::chrono::milliseconds kSkipSleepUpTo{5};

// The sleep for a measured load against a ceiling: (cpu − max)/100 clamped to
// 0..1, times 250 ms, truncated; zero when it would be 5 ms or less.
std::chrono::milliseconds throttle_sleep_for(float cpu_pct, std::uint32_t max_cpu_pct);

// What the throttle point needs from the outside world; tests inject fakes.
struct ThrottleHooks {
  using Clock = std::chrono::steady_clock;
  // Creates the CPU sampler on first measurement (default: /proc/stat).
  std::function<std::unique_ptr<platform::CpuLoadSampler>()> make_sampler;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// One throttle: settings, measurement clock and CPU counters, each behind
// its own mutex, always taken in that order.
class CpuThrottle {
 public:
  explicit CpuThrottle(ThrottleHooks hooks = {});
  CpuThrottle(const CpuThrottle&) = delete;
  CpuThrottle& operator=(const CpuThrottle&) = delete;

  // Stores min(max_cpu_pct, 100) and the battery switch together.
  void set(std::uint32_t max_cpu_pct, bool pause_on_battery);
  ThrottleSettings settings() const;
  // The throttle point: returns at once in most calls, sleeps at most 250 ms.
  void point();

 private:
  ThrottleHooks hooks_;
  mutable std::mutex settings_mutex_;
  ThrottleSettings settings_;
  std::mutex clock_mutex_;
  std::optional<ThrottleHooks::Clock::time_point> last_measure_;  // set on first use
  std::mutex counters_mutex_;
  std::unique_ptr<platform::CpuLoadSampler> sampler_;  // created on first measurement
};

// The process-wide throttle.
CpuThrottle& global_throttle();

// Background loops call this between units of work.
void throttle_background_work();
// Body of the perf_set_throttle command.
void perf_set_throttle(std::uint32_t max_cpu_pct, bool pause_on_battery);
// The current settings (importers read pause_on_battery from here).
ThrottleSettings throttle_settings();

}  // namespace glimmerdeck::throttle
