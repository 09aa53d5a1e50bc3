// The throttle point between measurements against its physical floor: one
// uncontended mutex round trip plus a monotonic clock read. Background loops
// call it between items, so it must stay within a small multiple of that floor.
// Also the cost of one /proc/stat refresh, taken at most every 800 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "ratio.h"

#include "throttle/throttle.h"
#include "platform/cpu_load.h"

namespace {

using namespace glimmerdeck;

class IdleSampler : public platform::CpuLoadSampler {
 public:
  float refresh_total_load() override { return 0.0f; }
};

// Floor: what the point must do at least (read the ceiling under its mutex,
// take the clock mutex, read the clock).
void BM_Floor_MutexesAndClock(benchmark::State& state) {
  std::mutex a, b;
  for (auto _ : state) {
    { std::lock_guard l(a); }
    std::lock_guard l(b);
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_Floor_MutexesAndClock);

void BM_ThrottlePoint(benchmark::State& state) {
  throttle::ThrottleHooks hooks;
  hooks.make_sampler = [] { return std::make_unique<IdleSampler>(); };
  throttle::CpuThrottle throttle(std::move(hooks));
  for (auto _ : state) throttle.point();
}
BENCHMARK(BM_ThrottlePoint);

// Throttling switched off (ceiling 95 or more): one mutex only.
void BM_ThrottlePointOff(benchmark::State& state) {
  throttle::CpuThrottle throttle;
  throttle.set(100, true);
  for (auto _ : state) throttle.point();
}
BENCHMARK(BM_ThrottlePointOff);

void BM_ProcStatRefresh(benchmark::State& state) {
  platform::ProcStatSampler sampler;
  for (auto _ : state) benchmark::DoNotOptimize(sampler.refresh_total_load());
}
BENCHMARK(BM_ProcStatRefresh);

}  // namespace

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(
      argc, argv,
      {{"BM_ThrottlePoint", "BM_Floor_MutexesAndClock"}, {"BM_ThrottlePointOff", "BM_Floor_MutexesAndClock"}});
}
