// export_photos of twelve-megapixel JPEGs with {"max_dim":2048,"format":
// "jpeg","quality":85} against vipsthumbnail --size 2048 writing quality-85
// JPEGs of the same files, one process per usable core, in the same run.
// GD_BENCH_EXPORT_FILES=N exports the first N corpus files only (default 200);
// GD_BENCH_EXPORT_SIZE sets the longest side (default 2048). Run it pinned to
// fewer cores than the machine has (taskset -c 0-5 ...): both sides use the
// cores of the affinity mask.
//
// Two ratios:
//   user-facing  export_photos over vipsthumbnail as each runs by default
//                (target: at most 1.0x at 2048). Our export fsyncs every file
//                it writes, so the peer's timed region ends with `sync -f` of
//                its output folder. At 2048 both sides decode at full size.
//   same work    the same load scale on both sides: our decode, resize and
//                JPEG at 85 on the task pool (no fsync), against vipsthumbnail
//                with VIPS_CONCURRENCY=1 in each per-core process.
// Counters: peak_rss_mb, for ours this process's peak resident size during the
// export (the library and corpus list included), for the peer the largest sum
// of its processes' resident sizes, sampled while they run side by side.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "db/connection.h"
#include "export/export.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "imaging/triangle.h"
#include "jpeg_corpus.h"
#include "ratio.h"
#include "app_state/app_state.h"
#include "thumbnails/opener.h"
#include "util/cores.h"
#include "util/parallel.h"
#include "util/text.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

const fs::path kDir = "/tmp/glimmerdeck-bench-export";

int file_count() {
  const char* v = std::getenv("GD_BENCH_EXPORT_FILES");
  return v ? std::max(1, std::atoi(v)) : 200;
}

std::uint32_t longest_side() {
  const char* v = std::getenv("GD_BENCH_EXPORT_SIZE");
  return v ? static_cast<std::uint32_t>(std::max(16, std::atoi(v))) : 2048;
}

double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  return 0;
}

// Resets this process's peak resident size to the current one.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Library {
  std::shared_ptr<gd::AppState> state;
  std::vector<std::int64_t> ids;
  std::vector<fs::path> files;
};

Library& library() {
  static Library lib = [] {
    Library l;
    l.files = gd::bench::jpeg_corpus(file_count());
    fs::remove_all(kDir / "lib");
    fs::create_directories(kDir / "lib");
    l.state = std::make_shared<gd::AppState>();
    l.state->thumbs_root = kDir / "lib" / "thumbs";
    l.state->db = gd::db::open_database(kDir / "lib" / "bench.db");
    auto conn = l.state->db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('bench', 'Bench', ?1)", kDir.string());
    const std::int64_t lib_id = conn->last_insert_rowid();
    for (const fs::path& p : l.files) {
      conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)",
                    gd::util::uuid_v4(), lib_id, p.string(), p.filename().string());
      l.ids.push_back(conn->last_insert_rowid());
    }
    return l;
  }();
  return lib;
}

void fresh(const fs::path& p) {
  fs::remove_all(p);
  fs::create_directories(p);
}

void BM_ExportPhotos(benchmark::State& st) {
  Library& lib = library();
  gd::exporting::ExportSpec spec;
  spec.max_dim = longest_side();
  spec.format = "jpeg";
  spec.quality = 85;
  double peak = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fresh(kDir / "ours");
    reset_peak_rss();
    st.ResumeTiming();
    gd::exporting::export_photos(*lib.state, lib.ids, (kDir / "ours").string(), spec, false);
    peak = std::max(peak, status_mb("VmHWM:"));
  }
  st.counters["images"] = static_cast<double>(lib.ids.size());
  st.counters["cores"] = gd::util::usable_cores();
  st.counters["peak_rss_mb"] = peak;
}

// vipsthumbnail's own choice of JPEG load scale (libvips 8.14): it keeps at
// least a factor of two for the resize after the load.
int peer_shrink(std::uint32_t width, std::uint32_t height, std::uint32_t target) {
  const double factor = std::max(double(width) / target, double(height) / target);
  return factor >= 16 ? 8 : factor >= 8 ? 4 : factor >= 4 ? 2 : 1;
}

// Our export pipeline for a plain JPEG (no orientation, no rotation), with the
// decode held to the peer's load scale.
void BM_OursAtPeerScale(benchmark::State& st) {
  Library& lib = library();
  const int shrink = peer_shrink(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, longest_side());
  const auto size = gd::imaging::fit_longest_side(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, longest_side());
  std::atomic<int> failed{0};
  for (auto _ : st) {
    st.PauseTiming();
    fresh(kDir / "ours-same");
    st.ResumeTiming();
    gd::util::parallel_each(lib.files.size(), [&](std::size_t i) {
      try {
        gd::imaging::DecodeOptions options;
        options.jpeg_shrink = shrink;
        gd::imaging::Image img = gd::thumbnails::open_image(lib.files[i], options);
        img = gd::imaging::resize_triangle(img, size.width, size.height);
        gd::imaging::write_jpeg_file(kDir / "ours-same" / (lib.files[i].stem().string() + ".jpg"), img, 85);
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  if (failed) st.SkipWithError("our same-work pass failed on some file");
  st.counters["load_scale"] = shrink;
}

// The resident size of a live process in MiB (0 once it is gone).
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

int wait_status(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One vipsthumbnail process per usable core, each given an equal share of
// the files, then `sync -f` of the output: our export's files are durable
// when it returns, the peer's only once that is done (counter sync_s: the
// sync's share). `one_thread`: VIPS_CONCURRENCY=1 in each, so the processes
// are the only parallelism; no sync (the same-work pair compares computation
// alone). peak_rss_mb: the largest sum of the processes' resident sizes,
// sampled every 5 ms while they run.
void run_peer(benchmark::State& st, const fs::path& out, bool one_thread) {
  Library& lib = library();
  const unsigned procs = gd::util::usable_cores();
  const std::string size = std::to_string(longest_side());
  double peak = 0, sync_s = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fresh(out);
    std::vector<std::vector<std::string>> argvs(procs);
    for (auto& a : argvs) {
      if (one_thread) a = {"env", "VIPS_CONCURRENCY=1"};
      for (const std::string& arg : {std::string("vipsthumbnail"), std::string("--size"), size, std::string("-o"),
                                     (out / "%s.jpg[Q=85]").string()})
        a.push_back(arg);
    }
    const std::size_t empty = argvs[0].size();
    for (std::size_t i = 0; i < lib.files.size(); ++i) argvs[i % procs].push_back(lib.files[i].string());
    st.ResumeTiming();
    std::vector<pid_t> pids;
    for (const auto& a : argvs)
      if (a.size() > empty) pids.push_back(spawn(a));
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running.load()) {
        double sum = 0;
        for (pid_t p : pids) sum += p > 0 ? rss_mb(p) : 0;
        peak = std::max(peak, sum);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    bool failed = false;
    for (pid_t p : pids) failed |= wait_status(p) != 0;
    running = false;
    sampler.join();
    if (!one_thread) {
      const auto start = std::chrono::steady_clock::now();
      failed |= wait_status(spawn({"sync", "-f", out.string()})) != 0;
      sync_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (failed) st.SkipWithError("vipsthumbnail or sync failed");
  }
  st.counters["processes"] = procs;
  st.counters["peak_rss_mb"] = peak;
  if (!one_thread) st.counters["sync_s"] = sync_s / static_cast<double>(std::max<benchmark::IterationCount>(1, st.iterations()));
}

void BM_VipsthumbnailPeer(benchmark::State& st) { run_peer(st, kDir / "peer", false); }
void BM_VipsthumbnailOneThreadEach(benchmark::State& st) { run_peer(st, kDir / "peer-same", true); }

BENCHMARK(BM_ExportPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsthumbnailPeer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursAtPeerScale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsthumbnailOneThreadEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gd::imaging::init_vips();
  std::cout << "nproc " << std::thread::hardware_concurrency() << ", usable cores " << gd::util::usable_cores() << ", "
            << file_count() << " images at " << longest_side() << " px\n";
  return gd::bench::run_with_ratios(argc, argv,
                                    {{"BM_ExportPhotos", "BM_VipsthumbnailPeer"},
                                     {"BM_OursAtPeerScale", "BM_VipsthumbnailOneThreadEach"}});
}
