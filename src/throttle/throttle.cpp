#include "throttle/throttle.h"

#include <algorithm>
#include <thread>

namespace glimmerdeck::throttle {

using namespace std::chrono;

milliseconds throttle_sleep_for(float cpu_pct, std::uint32_t max_cpu_pct) {
  if (!(cpu_pct > static_cast<float>(max_cpu_pct))) return milliseconds(0);
  float excess = (cpu_pct - static_cast<float>(max_cpu_pct)) / 100.0f;
  excess = std::clamp(excess, 0.0f, 1.0f);
  // Truncation toward zero; the value is within 0..250 so the cast is defined.
  auto ms = static_cast<std::int64_t>(excess * 250.0f);
  if (ms <= kSkipSleepUpTo.count()) return milliseconds(0);
  return milliseconds(ms);
}

CpuThrottle::CpuThrottle(ThrottleHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.make_sampler)
    hooks_.make_sampler = [] { return std::make_unique<platform::ProcStatSampler>(); };
  if (!hooks_.now) hooks_.now = [] { return ThrottleHooks::Clock::now(); };
  if (!hooks_.sleep) hooks_.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
}

void CpuThrottle::set(std::uint32_t max_cpu_pct, bool pause_on_battery) {
  std::lock_guard lock(settings_mutex_);
  settings_.max_cpu_pct = std::min<std::uint32_t>(max_cpu_pct, 100);
  settings_.pause_on_battery = pause_on_battery;
}

ThrottleSettings CpuThrottle::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void CpuThrottle::point() {
  std::uint32_t max_pct = settings().max_cpu_pct;  // settings lock released here
  if (max_pct > kThrottleOffAbove) return;

  std::lock_guard clock_lock(clock_mutex_);
  auto now = hooks_.now();
  if (!last_measure_) last_measure_ = now;  // the clock starts with the first call
  if (now - *last_measure_ < kMeasureInterval) return;
  last_measure_ = now;

  std::lock_guard counters_lock(counters_mutex_);
  if (!sampler_) sampler_ = hooks_.make_sampler();
  float cpu = sampler_->refresh_total_load();
  // Sleeping with both locks held slows every caller together: the others
  // wait here and then find that no new measurement is due.
  auto pause = throttle_sleep_for(cpu, max_pct);
  if (pause.count() > 0) hooks_.sleep(pause);
}

CpuThrottle& global_throttle() {
  static CpuThrottle throttle;
  return throttle;
}

void throttle_background_work() { global_throttle().point(); }

void perf_set_throttle(std::uint32_t max_cpu_pct, bool pause_on_battery) {
  global_throttle().set(max_cpu_pct, pause_on_battery);
}

ThrottleSettings throttle_settings() { return global_throttle().settings(); }

}  // namespace glimmerdeck::throttle
