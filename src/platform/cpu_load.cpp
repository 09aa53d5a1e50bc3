/*
 * Turns the kernel's running tick counters into a load figure: the aggregate line is summed into
 * busy and idle ticks, and the sums are compared with the previous reading. The sampler keeps that
 * reading, so a load covers the time between two successful refreshes.
 */
#include "platform/cpu_load.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace glimmerdeck::platform {

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  // The aggregate line comes first: "cpu  user nice system idle iowait irq softirq steal guest guest_nice".
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The space matters: per-core lines such as "cpu0" also begin with "cpu".
    if (line.size() < 4 || line.substr(0, 4) != "cpu ") continue;
    std::vector<std::uint64_t> fields;
    std::size_t i = 4;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i >= line.size()) break;
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(line.data() + i, line.data() + line.size(), v);
      if (ec != std::errc()) return std::nullopt;
      fields.push_back(v);
      i = static_cast<std::size_t>(p - line.data());
    }
    if (fields.size() < 4) return std::nullopt;
    // guest and guest_nice are already counted in user and nice.
    std::size_t counted = std::min<std::size_t>(fields.size(), 8);
    CpuTimes t;
    // Indexes 3 and 4 are idle and iowait, so "cpu  10 0 5 80 5" gives busy 15 and idle 85.
    for (std::size_t k = 0; k < counted; ++k) {
      if (k == 3 || k == 4)
        t.idle += fields[k];
      else
        t.busy += fields[k];
    }
    return t;
  }
  return std::nullopt;
}

float cpu_load_between(const CpuTimes& before, const CpuTimes& after) {
  if (after.busy < before.busy || after.idle < before.idle) return 0.0f;
  std::uint64_t busy = after.busy - before.busy;
  std::uint64_t total = busy + (after.idle - before.idle);
  if (total == 0) return 0.0f;
  // Busy going from 50 to 80 and idle from 100 to 170 makes 30 of 100 ticks, so 30.0.
  return static_cast<float>(static_cast<double>(busy) * 100.0 / static_cast<double>(total));
}

ProcStatSampler::ProcStatSampler(std::filesystem::path stat_file) : file_(std::move(stat_file)) {}

std::optional<CpuTimes> ProcStatSampler::read() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_proc_stat(ss.str());
}

float ProcStatSampler::refresh_total_load() {
  auto now = read();
  if (!now) return 0.0f;  // unreadable counters never cause a sleep
  float load = last_ ? cpu_load_between(*last_, *now) : 0.0f;
  // A failed read returns earlier, so the old baseline stays and the next load spans the gap.
  last_ = now;
  return load;
}

}  // namespace glimmerdeck::platform
