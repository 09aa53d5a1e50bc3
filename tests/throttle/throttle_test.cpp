#include "throttle/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

namespace glimmerdeck::throttle {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(ThrottleSleepFor, TableOfLoadsAndCeilings) {
  struct Case {
    float cpu;
    std::uint32_t max;
    int want_ms;
  } cases[] = {
      {100.0f, 60, 100},  // the defaults at full load
      {62.0f, 60, 0},     // 5 ms is not worth sleeping
      {62.5f, 60, 6},     // 6.25 truncates to 6, which is slept
      {100.0f, 0, 250},   // the longest sleep
      {60.0f, 60, 0},     // at the ceiling
      {10.0f, 60, 0},     // below it
      {0.0f, 0, 0},
      {100.0f, 94, 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(throttle_sleep_for(c.cpu, c.max).count(), c.want_ms) << "cpu " << c.cpu << " max " << c.max;
}

class FakeSampler : public platform::CpuLoadSampler {
 public:
  explicit FakeSampler(std::atomic<float>* load, std::atomic<int>* refreshes) : load_(load), refreshes_(refreshes) {}
  float refresh_total_load() override {
    ++*refreshes_;
    return load_->load();
  }

 private:
  std::atomic<float>* load_;
  std::atomic<int>* refreshes_;
};

// A throttle on a fake clock that records its sleeps instead of sleeping.
struct Rig {
  std::atomic<float> load{100.0f};
  std::atomic<int> refreshes{0};
  std::atomic<int> samplers_made{0};
  std::atomic<std::int64_t> now_ms{1000};
  std::vector<int> sleeps;
  std::unique_ptr<CpuThrottle> throttle;

  Rig() {
    ThrottleHooks h;
    h.make_sampler = [this] {
      ++samplers_made;
      return std::make_unique<FakeSampler>(&load, &refreshes);
    };
    h.now = [this] { return ThrottleHooks::Clock::time_point(milliseconds(now_ms.load())); };
    h.sleep = [this](milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); };
    throttle = std::make_unique<CpuThrottle>(std::move(h));
  }
  void at(std::int64_t ms) {
    now_ms = ms;
    throttle->point();
  }
};

TEST(CpuThrottle, MeasuresAtMostEvery800msFromTheFirstCall) {
  Rig rig;
  rig.at(1000);  // starts the clock: no measurement during the first 800 ms
  rig.at(1799);
  EXPECT_EQ(rig.refreshes, 0);
  EXPECT_TRUE(rig.sleeps.empty());
  rig.at(1800);  // 800 ms after the first call: measure, load 100 against 60
  EXPECT_EQ(rig.refreshes, 1);
  EXPECT_EQ(rig.sleeps, (std::vector<int>{100}));
  rig.at(1900);  // 100 ms later: neither measures nor sleeps
  EXPECT_EQ(rig.refreshes, 1);
  EXPECT_EQ(rig.sleeps.size(), 1u);
  rig.load = 62.0f;
  rig.at(2600);  // measured, but 5 ms is skipped
  EXPECT_EQ(rig.refreshes, 2);
  EXPECT_EQ(rig.sleeps.size(), 1u);
  EXPECT_EQ(rig.samplers_made, 1);
}

TEST(CpuThrottle, CeilingsAbove94SwitchItOff) {
  for (std::uint32_t pct : {95u, 100u, 4000u}) {
    Rig rig;
    rig.throttle->set(pct, false);
    EXPECT_EQ(rig.throttle->settings().max_cpu_pct, std::min(pct, 100u));
    EXPECT_FALSE(rig.throttle->settings().pause_on_battery);
    rig.at(1000);
    rig.at(5000);
    EXPECT_EQ(rig.samplers_made, 0) << pct;
    EXPECT_TRUE(rig.sleeps.empty());
    // The clock only starts once throttling is on again.
    rig.throttle->set(0, true);
    rig.at(5500);
    EXPECT_EQ(rig.refreshes, 0);
    rig.at(6300);
    EXPECT_EQ(rig.sleeps, (std::vector<int>{250}));
  }
}

TEST(CpuThrottle, DefaultsAre60AndPauseOnBattery) {
  Rig rig;
  EXPECT_EQ(rig.throttle->settings().max_cpu_pct, 60u);
  EXPECT_TRUE(rig.throttle->settings().pause_on_battery);
}

// The sleeper holds the clock and counter locks: a second caller waits for
// them and then finds no measurement due, while the settings stay writable.
TEST(CpuThrottle, SleepHoldsTheClockButNotTheSettings) {
  std::atomic<std::int64_t> now_ms{0};
  std::atomic<int> refreshes{0};
  std::atomic<float> load{100.0f};
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  ThrottleHooks h;
  h.make_sampler = [&] { return std::make_unique<FakeSampler>(&load, &refreshes); };
  // Any clock read while the first caller sleeps comes from a caller that got
  // past the sleeping throttle.
  std::atomic<bool> sleeping{false};
  std::atomic<int> reads_while_sleeping{0};
  h.now = [&] {
    if (sleeping) ++reads_while_sleeping;
    return ThrottleHooks::Clock::time_point(milliseconds(now_ms.load()));
  };
  h.sleep = [&](milliseconds d) {
    now_ms += d.count();
    sleeping = true;
    entered.set_value();
    released.wait();
  };
  CpuThrottle throttle(std::move(h));
  throttle.point();  // starts the clock at 0
  now_ms = 800;
  std::thread first([&] { throttle.point(); });
  entered.get_future().wait();

  std::atomic<bool> second_started{false};
  auto second = std::async(std::launch::async, [&] {
    second_started = true;
    throttle.point();
  });
  while (!second_started) std::this_thread::yield();
  // The second caller is on its way in; give it the chance to get through.
  // Passing would show as a clock read during the sleep, whenever it happens.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout) << "second caller passed a sleeping throttle";
  throttle.set(70, true);  // only the settings mutex: never blocked by the sleep
  EXPECT_EQ(throttle.settings().max_cpu_pct, 70u);

  sleeping = false;
  EXPECT_EQ(reads_while_sleeping, 0) << "second caller passed a sleeping throttle";
  release.set_value();
  first.join();
  second.get();
  EXPECT_EQ(refreshes, 1) << "the waiting caller must not measure again";
}

TEST(CpuThrottle, GlobalSetterClampsTo100) {
  ThrottleSettings before = throttle_settings();
  perf_set_throttle(4000, false);
  EXPECT_EQ(throttle_settings().max_cpu_pct, 100u);
  EXPECT_FALSE(throttle_settings().pause_on_battery);
  // At 100 the real throttle point returns at once, without touching /proc.
  auto t0 = steady_clock::now();
  for (int i = 0; i < 1000; ++i) throttle_background_work();
  EXPECT_LT(steady_clock::now() - t0, 1s);
  perf_set_throttle(before.max_cpu_pct, before.pause_on_battery);
}

}  // namespace
}  // namespace glimmerdeck::throttle
