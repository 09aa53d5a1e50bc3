#pragma once
// How many cores this process may keep busy: the size every worker pool and
// every batch of parallel work is cut to. A machine's core count says
// nothing when the process is pinned to some of them (taskset, a container's
// cpuset) or held to a CPU quota (a cgroup's cpu.max or cfs quota): more
// workers than that only queue and hold memory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace glimmerdeck::util {

// The CPUs of the calling thread's affinity mask (which a new thread
// inherits), lowered to the CPU quota of the process's cgroup and its
// parents where one is set (rounded up); at least 1. Read afresh on each
// call: the mask and the quota can change while the process runs.
unsigned usable_cores();

// The tightest CPU quota, in cores, of the cgroup that `proc_self_cgroup`
// (the text of /proc/self/cgroup) names and of its parents, through the
// cgroup mounts listed in `mountinfo` (the text of /proc/self/mountinfo):
// cpu.max for version 2, cpu.cfs_quota_us / cpu.cfs_period_us for the
// version 1 "cpu" controller. `root` is prefixed to every mount point
// (tests point it at a folder of their own). nullopt when none is set or
// nothing can be read.
std::optional<double> cgroup_cpu_quota(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                       const std::filesystem::path& root = "/");

}  // namespace glimmerdeck::util
