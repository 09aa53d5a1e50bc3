/*
 * Derives a core count from two limits: the CPU affinity mask and the quotas in cgroup files.
 * usable_cores counts the mask, then passes the text of two /proc files to cgroup_cpu_quota. That
 * function first finds the process's path in each cgroup tree, then, for each matching mount,
 * climbs from the process's folder to the mount point and keeps the smallest quota met. Files that
 * cannot be opened and numbers that do not parse count as no quota, not as errors.
 */
#include "util/cores.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace glimmerdeck::util {
namespace fs = std::filesystem;
// Named, not anonymous: the core is compiled in unity batches, where a
// neighbour's file-local split() or number() would clash.
namespace cores_detail {

// Reads to the end of the stream, not by file size, since /proc files report a size of 0. A file
// that cannot be opened gives the same empty text as an empty one.
std::string read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps empty parts: "0::/x" split at ':' gives "0", "" and "/x", and empty text gives one empty
// part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::optional<double> number(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: "100000\n" passes once trimmed, "100000x" does not.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool octal = s[i] == '\\' && i + 3 < s.size() &&
                       std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; });
    if (octal) {
      // Three octal digits make one byte: \040 is 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The quota, in cores, that one cgroup folder sets.
std::optional<double> quota_in(const fs::path& dir, bool v2) {
  if (v2) {
    const std::string text = read_small_file(dir / "cpu.max");
    const auto parts = split(text, ' ');
    if (parts.size() != 2) return std::nullopt;
    const auto quota = number(parts[0]), period = number(parts[1]);  // "max" reads as none
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    // "150000 100000\n" gives 1.5 cores; number() drops the newline left on the second part.
    return *quota / *period;
  }
  const auto quota = number(read_small_file(dir / "cpu.cfs_quota_us"));
  const auto period = number(read_small_file(dir / "cpu.cfs_period_us"));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1: none
  return *quota / *period;
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool has_item(std::string_view list, std::string_view item) {
  for (auto part : split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

}  // namespace cores_detail

std::optional<double> cgroup_cpu_quota(std::string_view proc_self_cgroup, std::string_view mountinfo,
                                       const fs::path& root) {
  // The process's path in the version 2 tree and in the version 1 "cpu" tree.
  std::optional<std::string> v2_path, v1_path;
  for (auto line : cores_detail::split(proc_self_cgroup, '\n')) {
    const auto parts = cores_detail::split(line, ':');
    if (parts.size() < 3) continue;
    // Cut from the line, not taken from parts[2], because the path may itself hold colons. For
    // "4:cpu,cpuacct:/a:b" the offset is 1 + 11 + 2 = 14, which leaves "/a:b".
    const std::string_view path = line.substr(parts[0].size() + parts[1].size() + 2);
    if (parts[0] == "0" && parts[1].empty()) v2_path = std::string(path);
    else if (cores_detail::has_item(parts[1], "cpu")) v1_path = std::string(path);
  }
  std::optional<double> tightest;
  for (auto line : cores_detail::split(mountinfo, '\n')) {
    const auto fields = cores_detail::split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields before the "-" varies, so the type and options are found
    // relative to it; four entries from the dash on are needed for dash[3] to exist.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view fstype = dash[1], super_options = dash[3];
    const bool v2 = fstype == "cgroup2";
    if (!v2 && !(fstype == "cgroup" && cores_detail::has_item(super_options, "cpu"))) continue;
    const std::optional<std::string>& mine = v2 ? v2_path : v1_path;
    if (!mine) continue;
    const std::string mount_root = cores_detail::unescape(fields[3]);
    // relative_path drops the leading '/'; joined with an absolute path, `root` would be
    // discarded.
    const fs::path mount_point = root / fs::path(cores_detail::unescape(fields[4])).relative_path();
    // The process's cgroup below the mount's own root; a cgroup outside it
    // (another namespace's view) is judged by the mount's root alone.
    std::string rel;
    if (mine->rfind(mount_root, 0) == 0) rel = mine->substr(mount_root.size());
    fs::path dir = (mount_point / fs::path(rel).relative_path()).lexically_normal();
    const fs::path top = mount_point.lexically_normal();
    while (true) {
      // A parent's quota also binds its children: 4 cores here and 2 in the parent give 2.
      if (auto q = cores_detail::quota_in(dir, v2)) tightest = tightest ? std::min(*tightest, *q) : *q;
      // The climb includes the mount point itself. The other two tests end it at the file system
      // root should `dir` never equal `top`.
      if (dir == top || !dir.has_relative_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  return tightest;
}

unsigned usable_cores() {
  unsigned cores = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<unsigned>(CPU_COUNT(&set));
  if (cores == 0) {
    // A mask larger than cpu_set_t (over 1024 CPUs): ask with a bigger set.
    const int n = 8192;
    cpu_set_t* big = CPU_ALLOC(n);
    if (big) {
      const std::size_t size = CPU_ALLOC_SIZE(n);
      CPU_ZERO_S(size, big);
      if (::sched_getaffinity(0, size, big) == 0) cores = static_cast<unsigned>(CPU_COUNT_S(size, big));
      CPU_FREE(big);
    }
  }
  if (cores == 0) cores = 1;
  const auto quota = cgroup_cpu_quota(cores_detail::read_small_file("/proc/self/cgroup"),
                                      cores_detail::read_small_file("/proc/self/mountinfo"));
  // A quota of 1.5 allows 2 cores and 0.25 allows 1; a quota of 8 on a mask of 4 CPUs leaves 4.
  if (quota) cores = std::min(cores, std::max(1u, static_cast<unsigned>(std::ceil(*quota))));
  return cores;
}

}  // namespace glimmerdeck::util
