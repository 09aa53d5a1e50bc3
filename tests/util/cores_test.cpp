// The usable core count: it follows the affinity mask of the thread that
// asks, and a CPU quota found through the cgroup mounts.
#include <gtest/gtest.h>

#include <sched.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "util/cores.h"

namespace glimmerdeck::util {
namespace {

namespace fs = std::filesystem;

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// usable_cores() asked from a new thread pinned to the first `n` allowed CPUs.
unsigned cores_when_pinned_to(const std::vector<int>& cpus, std::size_t n) {
  unsigned seen = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    seen = usable_cores();
    // A thread started from here inherits the mask and sees the same.
    unsigned inherited = 0;
    std::thread([&] { inherited = usable_cores(); }).join();
    EXPECT_EQ(inherited, seen);
  }).join();
  return seen;
}

TEST(UsableCores, FollowsTheAffinityMask) {
  const auto cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  const unsigned all = usable_cores();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, cpus.size());
  EXPECT_EQ(cores_when_pinned_to(cpus, 1), 1u);
  if (cpus.size() >= 3 && all >= 3) {
    EXPECT_EQ(cores_when_pinned_to(cpus, 2), 2u);
    EXPECT_EQ(cores_when_pinned_to(cpus, cpus.size() - 1), std::min<unsigned>(all, cpus.size() - 1));
  }
  EXPECT_EQ(usable_cores(), all) << "the test thread's own mask is untouched";
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(UsableCores, CgroupQuotaOfTheGroupAndItsParents) {
  testkit::TempDir root;
  // Version 2 mounted at /sys/fs/cgroup, version 1 "cpu,cpuacct" beside it,
  // and an unrelated mount.
  const std::string mountinfo =
      "24 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"
      "25 1 0:23 / /sys/fs/cgroup/cpu\\054cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
      "26 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  const fs::path v2 = root.path() / "sys/fs/cgroup";
  const fs::path v1 = root.path() / "sys/fs/cgroup/cpu,cpuacct";
  const std::string v2_only = "0::/app/job\n";
  // Nothing set anywhere: no quota.
  write(v2 / "app/job/cpu.max", "max 100000\n");
  EXPECT_FALSE(cgroup_cpu_quota(v2_only, mountinfo, root.path()));
  // The group's own limit, then a tighter parent's.
  write(v2 / "app/job/cpu.max", "250000 100000\n");
  EXPECT_DOUBLE_EQ(*cgroup_cpu_quota(v2_only, mountinfo, root.path()), 2.5);
  write(v2 / "app/cpu.max", "150000 100000\n");
  EXPECT_DOUBLE_EQ(*cgroup_cpu_quota(v2_only, mountinfo, root.path()), 1.5);
  // Version 1: -1 means none; a quota counts, the tightest of both trees wins.
  const std::string both = "4:memory:/x\n3:cpu,cpuacct:/box\n0::/app/job\n";
  write(v1 / "box/cpu.cfs_quota_us", "-1\n");
  write(v1 / "box/cpu.cfs_period_us", "100000\n");
  EXPECT_DOUBLE_EQ(*cgroup_cpu_quota(both, mountinfo, root.path()), 1.5);
  write(v1 / "box/cpu.cfs_quota_us", "50000\n");
  EXPECT_DOUBLE_EQ(*cgroup_cpu_quota(both, mountinfo, root.path()), 0.5);
  // A cgroup the mounts do not show, or unreadable texts: no quota.
  EXPECT_FALSE(cgroup_cpu_quota("1:name=systemd:/\n", mountinfo, root.path()));
  EXPECT_FALSE(cgroup_cpu_quota("garbage", "more garbage", root.path()));
}

}  // namespace
}  // namespace glimmerdeck::util
