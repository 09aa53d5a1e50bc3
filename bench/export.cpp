// export_photos of twelve-megapixel JPEGs with {"max_dim":2048,"format":
// "jpeg","quality":85} against `vips resize --kernel linear` writing
// quality-85 JPEGs of the same files at the same size, in the same run. Our
// export resamples with the triangle (linear) filter, so the peer uses its
// linear kernel too; the peer runs at its best of two forms, both measured:
// one process at a time with libvips' own threads, or one process per usable
// core with VIPS_CONCURRENCY=1 (the faster one is named after the table).
// The main peer is in-process: libvips' C++ API on our task pool, the same
// load scale, kernel and quality, metadata stripped (ours writes none), one
// syncfs at the end (target: at most 1.0x). Every side reports out_mb, the
// bytes it wrote. The `vips` processes (metadata stripped too) stay as
// second lines: about 40 % of their CPU is process start-up.
// GD_BENCH_EXPORT_FILES=N exports the first N corpus files only (default 200);
// GD_BENCH_EXPORT_SIZE sets the longest side (default 2048). Run it pinned to
// fewer cores than the machine has (taskset -c 0-5 ...): both sides use the
// cores of the affinity mask.
//
// Ratios:
//   user-facing  export_photos over each form of the peer and over the
//                faster (target: at most 1.0x the faster at 2048). Our export
//                fsyncs every file it writes, so the peer's timed region ends
//                with `sync -f` of its output folder. At 2048 both sides
//                decode at full size.
//   same work    our decode, resize and JPEG at 85 on the task pool (no
//                fsync), against the per-core processes without the sync.
// Quality: psnr_db of each side's files against the source resized by
// libvips' lanczos3 in float (no rounding, no JPEG), over the first files.
// Counters: peak_rss_mb, for ours this process's peak resident size during the
// export (the library and corpus list included), for the peer the largest sum
// of its processes' resident sizes, sampled while they run side by side.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <vips/vips8>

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

// User and system CPU seconds of the whole process so far.
double process_cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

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

// The bytes of the regular files in `dir`, in MiB.
double folder_mb(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec)) bytes += e.file_size(ec);
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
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
  double peak = 0, cpu = 0, wall = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fresh(kDir / "ours");
    reset_peak_rss();
    st.ResumeTiming();
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    gd::exporting::export_photos(*lib.state, lib.ids, (kDir / "ours").string(), spec, false);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += process_cpu_seconds() - cpu0;
    peak = std::max(peak, status_mb("VmHWM:"));
  }
  st.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
  st.counters["images"] = static_cast<double>(lib.ids.size());
  st.counters["cores"] = gd::util::usable_cores();
  st.counters["peak_rss_mb"] = peak;
  st.counters["out_mb"] = folder_mb(kDir / "ours");
}

// The peer's JPEG load scale: the largest that keeps the loaded image at
// least the target size (as our export's reduced decode does).
int peer_shrink(std::uint32_t width, std::uint32_t height, std::uint32_t target) {
  const double factor = std::max(double(width) / target, double(height) / target);
  return factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 1;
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
  st.counters["out_mb"] = folder_mb(kDir / "ours-same");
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

// `vips resize` of every file, then `sync -f` of the output when `sync` is
// set: our export's files are durable when it returns, the peer's only once
// that is done (counter sync_s: the sync's share). `processes` > 1: that many
// workers, each running its share of the files one process after the other
// with VIPS_CONCURRENCY=1; 1: one process at a time with libvips' own
// threads. peak_rss_mb: the largest sum of the running processes' resident
// sizes, sampled every 5 ms.
void run_peer(benchmark::State& st, const fs::path& out, unsigned processes, bool sync) {
  Library& lib = library();
  const std::uint32_t side = longest_side();
  const int shrink = peer_shrink(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, side);
  const double loaded = std::max(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight) / static_cast<double>(shrink);
  const std::string scale = std::to_string(side / loaded);
  double peak = 0, sync_s = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fresh(out);
    st.ResumeTiming();
    std::mutex mu;
    std::vector<pid_t> running;
    std::atomic<bool> failed{false}, done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        double sum = 0;
        {
          std::lock_guard lock(mu);
          for (pid_t p : running) sum += rss_mb(p);
        }
        peak = std::max(peak, sum);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < processes; ++w)
      workers.emplace_back([&, w] {
        for (std::size_t i = w; i < lib.files.size(); i += processes) {
          std::vector<std::string> args;
          if (processes > 1) args = {"env", "VIPS_CONCURRENCY=1"};
          for (std::string a : {std::string("vips"), std::string("resize"),
                                lib.files[i].string() + "[shrink=" + std::to_string(shrink) + "]",
                                (out / (lib.files[i].stem().string() + ".jpg[Q=85,strip]")).string(), scale,
                                std::string("--kernel"), std::string("linear")})
            args.push_back(std::move(a));
          const pid_t pid = spawn(args);
          {
            std::lock_guard lock(mu);
            running.push_back(pid);
          }
          failed = failed || wait_status(pid) != 0;
          std::lock_guard lock(mu);
          std::erase(running, pid);
        }
      });
    for (auto& t : workers) t.join();
    done = true;
    sampler.join();
    if (sync) {
      const auto start = std::chrono::steady_clock::now();
      failed = failed || wait_status(spawn({"sync", "-f", out.string()})) != 0;
      sync_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (failed) st.SkipWithError("vips or sync failed");
  }
  st.counters["processes"] = processes;
  st.counters["load_scale"] = shrink;
  st.counters["peak_rss_mb"] = peak;
  st.counters["out_mb"] = folder_mb(out);
  if (sync) st.counters["sync_s"] = sync_s / static_cast<double>(std::max<benchmark::IterationCount>(1, st.iterations()));
}

// The in-process peer: libvips' C++ API on the same task pool as ours, each
// file loaded at the same JPEG scale (sequential access), resized by the
// same linear kernel, saved at Q85 with its metadata stripped (ours writes
// none), libvips' own threads held to one per file; then one syncfs of the
// output's file system (ours fsyncs every file).
void BM_VipsInProcess(benchmark::State& st) {
  Library& lib = library();
  const fs::path out = kDir / "peer-in-process";
  const std::uint32_t side = longest_side();
  const int shrink = peer_shrink(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, side);
  const double loaded = std::max(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight) / static_cast<double>(shrink);
  const int concurrency = vips_concurrency_get();
  vips_concurrency_set(1);
  std::atomic<int> failed{0};
  for (auto _ : st) {
    st.PauseTiming();
    fresh(out);
    st.ResumeTiming();
    gd::util::parallel_each(lib.files.size(), [&](std::size_t i) {
      try {
        using vips::VImage;
        VImage img = VImage::jpegload(lib.files[i].c_str(), VImage::option()
                                                                ->set("shrink", shrink)
                                                                ->set("access", VIPS_ACCESS_SEQUENTIAL));
        img = img.resize(side / loaded, VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
        img.jpegsave((out / (lib.files[i].stem().string() + ".jpg")).c_str(),
                     VImage::option()->set("Q", 85)->set("strip", true));
      } catch (const std::exception&) {
        ++failed;
      }
    });
    const int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::syncfs(dir) != 0) ++failed;
    if (dir >= 0) ::close(dir);
  }
  vips_concurrency_set(concurrency);
  if (failed) st.SkipWithError("the in-process peer failed on some file");
  st.counters["load_scale"] = shrink;
  st.counters["out_mb"] = folder_mb(out);
}

void BM_VipsResizeThreads(benchmark::State& st) { run_peer(st, kDir / "peer-threads", 1, true); }
void BM_VipsResizeProcesses(benchmark::State& st) {
  run_peer(st, kDir / "peer-processes", gd::util::usable_cores(), true);
}
void BM_VipsResizeOneThreadEach(benchmark::State& st) {
  run_peer(st, kDir / "peer-same", gd::util::usable_cores(), false);
}

// PSNR in dB of the files named like the first `count` corpus files in `dir`
// against the reference: each source resized by lanczos3 in float to the
// export's size. 0 when a file is missing.
double psnr_db(const fs::path& dir, std::size_t count) {
  using vips::VImage;
  const auto& files = library().files;
  double se = 0, n = 0;
  for (std::size_t i = 0; i < std::min(count, files.size()); ++i) {
    const fs::path got = dir / (files[i].stem().string() + ".jpg");
    if (!fs::exists(got)) return 0;
    VImage src = VImage::new_from_file(files[i].c_str()).cast(VIPS_FORMAT_FLOAT);
    VImage out = VImage::new_from_file(got.c_str()).cast(VIPS_FORMAT_FLOAT);
    VImage ref = src.resize(static_cast<double>(out.width()) / src.width(),
                            VImage::option()
                                ->set("vscale", static_cast<double>(out.height()) / src.height())
                                ->set("kernel", VIPS_KERNEL_LANCZOS3));
    VImage d = out - ref;
    se += (d * d).avg() * out.width() * out.height() * out.bands();
    n += static_cast<double>(out.width()) * out.height() * out.bands();
  }
  return n > 0 && se > 0 ? 10.0 * std::log10(255.0 * 255.0 / (se / n)) : 0;
}

BENCHMARK(BM_ExportPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsResizeThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsResizeProcesses)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursAtPeerScale)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsResizeOneThreadEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gd::imaging::init_vips();
  std::cout << "nproc " << std::thread::hardware_concurrency() << ", usable cores " << gd::util::usable_cores() << ", "
            << file_count() << " images at " << longest_side() << " px\n";
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  gd::bench::RatioReporter reporter({{"BM_ExportPhotos", "BM_VipsInProcess"},
                                     {"BM_ExportPhotos", "BM_VipsResizeThreads"},
                                     {"BM_ExportPhotos", "BM_VipsResizeProcesses"},
                                     {"BM_OursAtPeerScale", "BM_VipsResizeOneThreadEach"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double threads = reporter.seconds("BM_VipsResizeThreads"), procs = reporter.seconds("BM_VipsResizeProcesses");
  const double ours = reporter.seconds("BM_ExportPhotos");
  if (ours > 0 && threads > 0 && procs > 0)
    std::cout << "ratio BM_ExportPhotos / the faster peer (" << (threads < procs ? "threads" : "processes")
              << ") = " << ours / std::min(threads, procs) << "\n";
  constexpr std::size_t kPsnrFiles = 5;
  for (const auto& [name, dir] : {std::pair{"ours", kDir / "ours"}, std::pair{"peer", kDir / "peer-processes"}})
    std::cout << "psnr_db " << name << " = " << psnr_db(dir, kPsnrFiles) << " (first " << kPsnrFiles
              << " files, against a lanczos3 float resize)\n";
  return 0;
}
