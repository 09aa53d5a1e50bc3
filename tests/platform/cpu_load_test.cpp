#include "platform/cpu_load.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace glimmerdeck::platform {
namespace {

TEST(CpuLoad, ParsesTheAggregateLine) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto t = parse_proc_stat("cpu  100 5 50 800 20 3 2 0 40 0\ncpu0 1 2 3 4\nintr 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy, 100u + 5 + 50 + 3 + 2 + 0);  // guest time is already inside user
  EXPECT_EQ(t->idle, 820u);
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu  1 x 3 4\n"));
  EXPECT_FALSE(parse_proc_stat("cpu  1 2\n"));
  EXPECT_FALSE(parse_proc_stat(""));
}

TEST(CpuLoad, LoadBetweenReadings) {
  EXPECT_FLOAT_EQ(cpu_load_between({100, 900}, {175, 925}), 75.0f);
  EXPECT_FLOAT_EQ(cpu_load_between({100, 900}, {100, 900}), 0.0f);  // no time passed
  EXPECT_FLOAT_EQ(cpu_load_between({100, 900}, {50, 950}), 0.0f);   // counters reset
}

TEST(CpuLoad, SamplerComparesWithThePreviousRefresh) {
  testkit::TempDir dir;
  auto file = dir.path() / "stat";
  std::ofstream(file) << "cpu  100 0 0 900 0 0 0 0 0 0\n";
  ProcStatSampler s(file);
  // Busy counters moved right after construction: the first refresh still
  // only takes the baseline.
  std::ofstream(file) << "cpu  125 0 0 900 0 0 0 0 0 0\n";
  EXPECT_FLOAT_EQ(s.refresh_total_load(), 0.0f);
  std::ofstream(file) << "cpu  175 0 0 950 0 0 0 0 0 0\n";
  EXPECT_FLOAT_EQ(s.refresh_total_load(), 50.0f);
  std::ofstream(file) << "cpu  275 0 0 950 0 0 0 0 0 0\n";
  EXPECT_FLOAT_EQ(s.refresh_total_load(), 100.0f);
  std::filesystem::remove(file);
  EXPECT_FLOAT_EQ(s.refresh_total_load(), 0.0f);  // unreadable: never a reason to sleep
}

TEST(CpuLoad, RealProcStatGivesAPercentage) {
  auto read_real = [] {
    std::stringstream ss;
    ss << std::ifstream("/proc/stat").rdbuf();
    return parse_proc_stat(ss.str());
  };
  // A 0 from the sampler would also be what an unreadable file gives, so the
  // real file must parse, and the reading must cover busy time.
  ProcStatSampler s;
  EXPECT_FLOAT_EQ(s.refresh_total_load(), 0.0f);  // the baseline
  const auto before = read_real();  // taken after the sampler's baseline
  ASSERT_TRUE(before) << "/proc/stat does not parse";
  // Spin until the kernel has counted busy ticks since the baseline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  volatile std::uint64_t sink = 0;
  for (;;) {
    for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    auto now = read_real();
    ASSERT_TRUE(now);
    if (now->busy > before->busy && now->idle + now->busy > before->idle + before->busy) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no busy tick counted while spinning";
  }
  float v = s.refresh_total_load();
  EXPECT_GT(v, 0.0f);
  EXPECT_LE(v, 100.0f);
}

}  // namespace
}  // namespace glimmerdeck::platform
