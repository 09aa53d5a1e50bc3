// Import throughput against its physical floor, measured in the same run.
//
// The corpus: 300 twelve-megapixel JPEGs with camera EXIF, generated once into
// /tmp/gd-bench-import and reused while it is complete (the marker written
// after a successful generation, and every file present); otherwise it is
// generated afresh. GD_BENCH_IMPORT_FILES=N runs every side on the first N.
// The tight floor: every file read once (one read() of its fstat size),
// SHA-256'd and fully decoded by libjpeg-turbo row by row on all cores
// (oneTBB); reported with the CPU seconds of each side. BM_IndexEveryFile
// and BM_ImportStages split the import's own time into its per-file steps
// and the rest (walk, row writes). Two looser floors decode through libvips instead.
// The import must do at least that much work per file; everything beyond it
// (EXIF, the fingerprint resize, dimensions, database writes) is what the
// ratio measures. Each side times its own passes (manual time, set-up left
// out), and the ratio lines at the end are the only figures printed.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <tbb/task_arena.h>
#include <tbb/parallel_for.h>
#include <vips/vips8>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "ratio.h"
#include "turbo_decode.h"

#include "file_safety/destination_guard.h"
#include "file_safety/input_file.h"
#include "core/events.h"
#include "db/connection.h"
#include "imaging/decode.h"
#include "import/hashing.h"
#include "import/scanner.h"
#include "metadata/exif.h"
#include "throttle/throttle.h"
#include "platform/process.h"
#include "util/file_bytes.h"

namespace fs = std::filesystem;
using namespace glimmerdeck;

namespace {

constexpr int kFiles = 300;
constexpr int kWidth = 4000, kHeight = 3000;
const fs::path kCorpus = "/tmp/gd-bench-import";

std::vector<fs::path> corpus() {
  static const std::vector<fs::path> files = [] {
    const fs::path marker = kCorpus / ".complete";
    std::vector<fs::path> out;
    for (int i = 0; i < kFiles; ++i) out.push_back(kCorpus / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
    auto complete = [&] {
      if (!fs::exists(marker)) return false;
      std::error_code ec;
      for (const auto& f : out)
        if (!fs::is_regular_file(f, ec) || fs::file_size(f, ec) == 0) return false;
      return true;
    };
    if (complete()) return out;
    // Something was removed (a /tmp cleaner) or an earlier run stopped half-way.
    fs::remove_all(kCorpus);
    fs::create_directories(kCorpus);
    imaging::init_vips();
    tbb::parallel_for(0, kFiles, [&](int i) {
      // Photo-like content: smooth gradients with sensor-like noise, so the
      // entropy decoder has real work to do.
      vips::VImage xyz = vips::VImage::xyz(kWidth, kHeight);
      vips::VImage x = xyz.extract_band(0), y = xyz.extract_band(1);
      vips::VImage noise = vips::VImage::gaussnoise(kWidth, kHeight, vips::VImage::option()->set("sigma", 18.0));
      vips::VImage r = x * (180.0 / kWidth) + (i % 50) + noise;
      vips::VImage g = y * (160.0 / kHeight) + 30 + noise;
      vips::VImage b = (x + y) * (120.0 / (kWidth + kHeight)) + 60 + noise;
      vips::VImage rgb = vips::VImage::bandjoin(std::vector<vips::VImage>{r, g, b})
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      rgb.jpegsave(out[static_cast<std::size_t>(i)].c_str(), vips::VImage::option()->set("Q", 90));
    });
    platform::ProcessOptions capture;
    capture.stderr_mode = platform::ChildOutput::Capture;
    const auto tagged = platform::run_process(
        {"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=Canon EOS 5D", "-LensModel=EF50mm f/1.8",
         "-FNumber=2.8", "-ExposureTime=1/200", "-FocalLength=50", "-ISO=400", "-DateTimeOriginal=2021:03:04 10:11:12",
         "-GPSLatitude=35.6528", "-GPSLatitudeRef=N", "-GPSLongitude=139.8395", "-GPSLongitudeRef=E",
         kCorpus.string()},
        capture);
    // Without the EXIF the import would do less work than it does on photos:
    // no corpus rather than a wrong one.
    if (!tagged.success()) {
      std::cerr << "exiftool failed (status " << tagged.exit_code << "): " << tagged.stderr_text << "\n";
      std::exit(1);
    }
    std::ofstream(marker) << "ok\n";
    return out;
  }();
  return files;
}

// GD_BENCH_IMPORT_FILES=N (below the corpus size): the first N files, linked
// into a folder of their own, which the import then scans.
std::size_t import_count() {
  const char* v = std::getenv("GD_BENCH_IMPORT_FILES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 && n < kFiles ? static_cast<std::size_t>(n) : static_cast<std::size_t>(kFiles);
}

fs::path import_dir() {
  const std::size_t n = import_count();
  if (n == static_cast<std::size_t>(kFiles)) return kCorpus;
  return kCorpus.string() + "-" + std::to_string(n);
}

std::vector<fs::path> import_files() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> all = corpus();
    const std::size_t n = import_count();
    if (n == all.size()) return all;
    const fs::path dir = import_dir();
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(dir / all[i].filename());
      fs::create_hard_link(all[i], out.back());
    }
    return out;
  }();
  return files;
}

std::string sha256_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Runs `per_file` over the corpus on all cores once per iteration, each
// pass timed by hand; each file's bytes are also hashed whole.
template <class PerFile>
void time_floor(benchmark::State& state, const std::vector<fs::path>& files, PerFile per_file) {
  imaging::init_vips();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> sink{0};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      vips::VImage img = vips::VImage::jpegload(files[i].c_str(),
                                                vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
      sink += per_file(img);
      benchmark::DoNotOptimize(sha256_whole(files[i]));
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(sink.load());
  }
  state.counters["files"] = static_cast<double>(files.size());
}

// The tighter floor: the same full decode, but pixels are pulled through in
// strips and dropped, as the import's own fingerprint pass does.
void BM_FloorStreamedDecodeAndSha256(benchmark::State& state) {
  time_floor(state, import_files(), [](vips::VImage& img) {
    vips::VRegion region = vips::VRegion::new_from_image(img);
    std::uint64_t local = 0;
    for (int top = 0; top < img.height(); top += 64) {
      const int n = std::min(64, img.height() - top);
      region.prepare(0, top, img.width(), n);
      local += *reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get_region(), 0, top));
    }
    return local;
  });
}

// The floor: every file fully decoded into memory.
void BM_FloorDecodeAndSha256(benchmark::State& state) {
  time_floor(state, import_files(), [](vips::VImage& img) {
    size_t len = 0;
    void* px = img.write_to_memory(&len);
    g_free(px);
    return static_cast<std::uint64_t>(len);
  });
}

// CPU seconds of the whole process (every thread) so far.
double process_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The tight floor, a program of its own: each file read once into memory,
// its bytes SHA-256'd, and fully decoded by libjpeg-turbo row by row, on the
// same number of threads as the import.
std::uint64_t read_hash_decode(const fs::path& file) {
  const std::vector<unsigned char> bytes = bench::read_bytes(file);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return md[0] + bench::turbo_decode_rows(bytes);
}

void BM_FloorReadOnceSha256TurboDecode(benchmark::State& state) {
  const auto files = import_files();
  double cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> sink{0};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) { sink += read_hash_decode(files[i]); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += process_cpu_seconds() - cpu0;
    ++runs;
    benchmark::DoNotOptimize(sink.load());
  }
  state.counters["cpu_s"] = runs ? cpu / runs : 0;
  state.counters["threads"] = tbb::this_task_arena::max_concurrency();
}

// The import's per-file work as the scanner's reader does it, on the same
// threads: every file indexed (index_file: one read, SHA-256, the metadata
// parse, the perceptual hash's full decode and resize, the size), nothing
// written. The import's time beyond this is its walk, the known-path read,
// the hand-off to the writer and the row writes.
void BM_IndexEveryFile(benchmark::State& state) {
  const auto files = import_files();
  const file_safety::LiveDatabase live(fs::temp_directory_path() / "gd-bench-import-no-db" / "lib.db");
  for (auto _ : state) {
    import::ScanContext ctx;
    ctx.live_database = &live;
    ctx.hooks.throttle = [] {};
    ctx.hooks.pause_on_battery = [] { return false; };
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> indexed{0};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      if (import::index_file(ctx, files[i])) ++indexed;
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (indexed != files.size()) state.SkipWithError("a file was not indexed");
  }
}

// Where the per-file time goes: the product's own steps called as its reader
// calls them, each timed on its thread, beside the floor's decode of the same
// bytes. Counters are thread-seconds per pass divided by the threads, i.e.
// the wall time each step takes when every core does it: read, sha256, exif
// (the one metadata parse), decode (our decode alone, rows dropped), phash
// (the same decode feeding the 17 x 16 resize and the hash), floor_decode
// (libjpeg-turbo row by row, as the tight floor). The import makes no
// thumbnails; its rows are what BM_ImportFolder adds over BM_IndexEveryFile.
void BM_ImportStages(benchmark::State& state) {
  const auto files = import_files();
  enum { kRead, kSha, kExif, kDecode, kPhash, kFloorDecode, kStages };
  static const char* const kNames[kStages] = {"read_s", "sha256_s", "exif_s", "decode_s", "phash_s", "floor_decode_s"};
  std::array<double, kStages> total{};
  int runs = 0;
  const double threads = tbb::this_task_arena::max_concurrency();
  for (auto _ : state) {
    std::array<std::atomic<std::int64_t>, kStages> ns{};
    const auto start = std::chrono::steady_clock::now();
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      auto t = std::chrono::steady_clock::now();
      auto lap = [&](int stage) {
        const auto now = std::chrono::steady_clock::now();
        ns[stage] += std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count();
        t = now;
      };
      const file_safety::InputFile input = file_safety::open_input(files[i], "the photo");
      const auto bytes = util::read_descriptor_at_most(input.fd(), import::kWholeReadLimit);
      lap(kRead);
      benchmark::DoNotOptimize(import::sha256_bytes(*bytes));
      lap(kSha);
      benchmark::DoNotOptimize(metadata::read_file_facts(input, *bytes).captured_at);
      lap(kExif);
      std::uint64_t sink = 0;
      imaging::decode_rows_from_bytes(
          files[i], *bytes, [](std::uint32_t, std::uint32_t, std::uint8_t) {},
          [&](const std::uint8_t* rows, std::uint32_t, std::size_t) { sink += rows[0]; });
      benchmark::DoNotOptimize(sink);
      lap(kDecode);
      benchmark::DoNotOptimize(import::perceptual_hash_with_size(files[i], *bytes).phash);
      lap(kPhash);
      benchmark::DoNotOptimize(bench::turbo_decode_rows(*bytes));
      lap(kFloorDecode);
    });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (int k = 0; k < kStages; ++k) total[k] += static_cast<double>(ns[k].load()) / 1e9 / threads;
    ++runs;
  }
  for (int k = 0; k < kStages; ++k) state.counters[kNames[k]] = runs ? total[k] / runs : 0;
}

void BM_ImportFolder(benchmark::State& state) {
  const auto files = import_files();
  // The user's ceiling above 94 % switches the CPU throttle off.
  throttle::perf_set_throttle(100, false);
  const fs::path db_dir = fs::temp_directory_path() / ("gd-bench-import-db-" + std::to_string(::getpid()));
  double cpu = 0;
  int runs = 0;
  for (auto _ : state) {
    fs::remove_all(db_dir);
    fs::create_directories(db_dir);
    auto db = db::open_database(db_dir / "lib.db");
    std::int64_t library = 0;
    {
      auto conn = db->lock();
      conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('b', 'Bench', ?1)", kCorpus.string());
      library = conn->last_insert_rowid();
    }
    core::NullEventSink events;
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // Never waits for mains power: a laptop on battery would stall the run.
    import::ScanHooks hooks;
    hooks.pause_on_battery = [] { return false; };
    const auto created = import::scan_folder(events, db, library, import_dir(), hooks);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu += process_cpu_seconds() - cpu0;
    ++runs;
    if (created != files.size()) state.SkipWithError("import did not catalogue every file");
  }
  fs::remove_all(db_dir);
  if (runs > 0) state.counters["cpu_s"] = cpu / runs;
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = double(ru.ru_maxrss) / 1024.0;
}

}  // namespace

BENCHMARK(BM_FloorReadOnceSha256TurboDecode)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FloorStreamedDecodeAndSha256)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_FloorDecodeAndSha256)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_IndexEveryFile)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ImportStages)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ImportFolder)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(3);

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(
      argc, argv,
      {{"BM_ImportFolder", "BM_FloorReadOnceSha256TurboDecode"},
       {"BM_IndexEveryFile", "BM_FloorReadOnceSha256TurboDecode"},
       {"BM_ImportFolder", "BM_IndexEveryFile"},
       {"BM_ImportFolder", "BM_FloorDecodeAndSha256"}, {"BM_ImportFolder", "BM_FloorStreamedDecodeAndSha256"}});
}
