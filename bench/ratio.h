#pragma once
// Every benchmark program states its result as ratios against a peer or a
// floor measured in the same run. This reporter keeps each benchmark's time
// (the median when repetitions ran) and prints the ratios after the table.
#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace glimmerdeck::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // (numerator, denominator) by benchmark function name, e.g. {"BM_Ours", "BM_Peer"}.
  using Pair = std::pair<std::string, std::string>;
  explicit RatioReporter(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      const double secs = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[name] = secs;
      } else {
        plain_[name] = secs;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [a, b] : pairs_) {
      const double x = seconds(a), y = seconds(b);
      if (x > 0 && y > 0) std::cout << "ratio " << a << " / " << b << " = " << x / y << "\n";
      else std::cout << "ratio " << a << " / " << b << ": not measured\n";
    }
  }

  // Real time per iteration in seconds (the median when repetitions ran); 0 when it did not run.
  double seconds(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = plain_.find(name); it != plain_.end()) return it->second;
    return 0;
  }

 private:
  std::vector<Pair> pairs_;
  std::map<std::string, double> medians_, plain_;
};

// BENCHMARK_MAIN with the ratio reporter.
inline int run_with_ratios(int argc, char** argv, std::vector<RatioReporter::Pair> pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(std::move(pairs));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace glimmerdeck::bench
