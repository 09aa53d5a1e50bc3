#pragma once
// System-wide CPU load from the kernel's /proc/stat counters: each refresh
// compares the counters with those of the previous refresh.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace glimmerdeck::platform {

// The aggregate "cpu" line of /proc/stat, in clock ticks.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t idle = 0;  // idle + iowait
};

// Parses the aggregate "cpu " line; nullopt when it is missing or malformed.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// Load in percent (0..100) between two readings; 0 when no time passed or
// the counters went backwards (a reset).
float cpu_load_between(const CpuTimes& before, const CpuTimes& after);

// Something that yields the total CPU load in percent after a refresh.
class CpuLoadSampler {
 public:
  virtual ~CpuLoadSampler() = default;
  // Refreshes the counters and returns the load since the previous refresh.
  virtual float refresh_total_load() = 0;
};

// Reads /proc/stat (or another file of its format, for tests). The first
// refresh only takes the baseline and reports 0: the throttle creates the
// sampler and refreshes it at once, and a load over those few microseconds
// would be a single clock tick read as 0 % or 100 %.
class ProcStatSampler final : public CpuLoadSampler {
 public:
  explicit ProcStatSampler(std::filesystem::path stat_file = "/proc/stat");
  float refresh_total_load() override;

 private:
  std::optional<CpuTimes> read() const;
  std::filesystem::path file_;
  std::optional<CpuTimes> last_;
};

}  // namespace glimmerdeck::platform
