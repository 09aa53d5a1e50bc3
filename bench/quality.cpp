// Quality scoring throughput against its floor, measured in the same run.
//
// The corpus: the shared twelve-megapixel colour JPEGs (jpeg_corpus.h);
// GD_BENCH_QUALITY_FILES=N scores only the first N for a reduced run.
// The floor: the import bench's: every file read once and fully decoded by
// libjpeg-turbo row by row, on all cores (oneTBB). Scoring works on a copy of
// at most 640 × 640 pixels, so the decode should dominate: the target is at
// most 1.2× the floor. Both sides time their passes by hand; the ratio line
// is printed at the end.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ai/aesthetic/quality.h"
#include "jpeg_corpus.h"
#include "ratio.h"
#include "turbo_decode.h"

namespace fs = std::filesystem;
using namespace glimmerdeck;

namespace {

const std::vector<fs::path>& corpus() {
  static const std::vector<fs::path> files = [] {
    int count = 200;
    if (const char* env = std::getenv("GD_BENCH_QUALITY_FILES")) count = std::max(1, std::atoi(env));
    return bench::jpeg_corpus(count);
  }();
  return files;
}

void BM_FloorTurboDecode(benchmark::State& state) {
  const auto& files = corpus();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> sink{0};
    tbb::parallel_for(std::size_t{0}, files.size(),
                      [&](std::size_t i) { sink += bench::turbo_decode_rows(bench::read_bytes(files[i])); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(sink.load());
  }
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

void BM_ScorePhotoQuality(benchmark::State& state) {
  const auto& files = corpus();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> failures{0};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      try {
        benchmark::DoNotOptimize(ai::score_photo_quality(files[i]).composite);
      } catch (...) {
        ++failures;
      }
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (failures > 0) state.SkipWithError("a corpus file could not be scored");
  }
}

}  // namespace

BENCHMARK(BM_FloorTurboDecode)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ScorePhotoQuality)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv, {{"BM_ScorePhotoQuality", "BM_FloorTurboDecode"}});
}
