// Quality scoring throughput against its floor, measured in the same run.
//
// The corpus: the shared twelve-megapixel colour JPEGs (jpeg_corpus.h);
// GD_BENCH_QUALITY_FILES=N scores only the first N for a reduced run.
// The floor: every file fully decoded into memory by libvips, on all cores
// (oneTBB). Scoring works on a copy of at most 640 × 640 pixels, so the
// decode should dominate: the target is at most 1.2× the floor.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "ai/aesthetic/quality.h"
#include "jpeg_corpus.h"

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

double g_floor_seconds = 0;

void BM_FloorDecode(benchmark::State& state) {
  const auto& files = corpus();
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> sink{0};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      vips::VImage img = vips::VImage::jpegload(files[i].c_str(),
                                                vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
      size_t len = 0;
      void* px = img.write_to_memory(&len);
      g_free(px);
      sink += len;
    });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    benchmark::DoNotOptimize(sink.load());
  }
  g_floor_seconds = runs ? total / runs : 0;
  state.counters["files"] = static_cast<double>(files.size());
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

void BM_ScorePhotoQuality(benchmark::State& state) {
  const auto& files = corpus();
  double total = 0;
  int runs = 0;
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
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++runs;
    if (failures > 0) state.SkipWithError("a corpus file could not be scored");
  }
  if (g_floor_seconds > 0 && runs > 0) state.counters["ratio_vs_floor"] = (total / runs) / g_floor_seconds;
}

}  // namespace

BENCHMARK(BM_FloorDecode)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScorePhotoQuality)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
