#include "platform/cpu_load.h"

#include <gtest/gtest.h>

#include <fstream>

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
  ProcStatSampler s;
  float v = s.refresh_total_load();
  EXPECT_GE(v, 0.0f);
  EXPECT_LE(v, 100.0f);
}

}  // namespace
}  // namespace glimmerdeck::platform
