// Thumbnail batch throughput: `ensure_thumbnails_batch` of size "sm" over 200
// fresh twelve-megapixel JPEGs (GD_BENCH_IMAGES sets fewer), against
// vipsthumbnail making the same sizes from the same files with one process
// per core, in the same run. The sources are generated once into a cache
// folder under /tmp and kept; every iteration starts from an empty output
// folder, so nothing is a cache hit.
//
// Three figures, printed at the end:
//   user-facing  our batch over vipsthumbnail as each runs by default (the
//                target is at most 1.25). The two do different work: we decode
//                at the largest DCT scale that covers the target (1/4 here,
//                1000×750), vipsthumbnail keeps a factor of two for its final
//                resize (1/2, 2000×1500), and each of its processes runs its
//                own thread pool on top of the per-core processes.
//   same work    the same pipeline on both sides: decode at vipsthumbnail's
//                scale, one resize to the target, JPEG at the same quality;
//                ours through the image layer on the task pool, the peer with
//                VIPS_CONCURRENCY=1 in each per-core process. (vipsthumbnail
//                reloads the file without any load option given in its name,
//                so it cannot be held to our scale; ours is set to its scale.)
//   quality      PSNR of every output against a reference made from a
//                full-size decode with the same Lanczos-3 resize.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "jpeg_corpus.h"
#include "ratio.h"

#include "db/connection.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "platform/process.h"
#include "app_state/app_state.h"
#include "thumbnails/layout.h"
#include "thumbnails/opener.h"
#include "thumbnails/service.h"
#include "thumbnails/thumbnails.h"
#include "util/cores.h"
#include "util/parallel.h"
#include "util/text.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

constexpr int kDefaultImages = 200;
constexpr std::uint32_t kTarget = 512;  // "sm"
const fs::path kCache = "/tmp/glimmerdeck-bench-thumbnails";

int image_count() {
  static const int n = [] {
    const char* v = std::getenv("GD_BENCH_IMAGES");
    const int asked = v && *v ? std::atoi(v) : kDefaultImages;
    return asked > 0 && asked <= kDefaultImages ? asked : kDefaultImages;
  }();
  return n;
}

// vipsthumbnail's own choice of JPEG load scale (libvips 8.14): it keeps at
// least a factor of two for the resize after the load.
int peer_shrink(std::uint32_t width, std::uint32_t height, std::uint32_t target) {
  const double factor = std::max(double(width) / target, double(height) / target);
  return factor >= 16 ? 8 : factor >= 8 ? 4 : factor >= 4 ? 2 : 1;
}

std::vector<fs::path> sources() {
  static std::vector<fs::path> files = gd::bench::jpeg_corpus(image_count());
  return files;
}

struct Library {
  fs::path dir;
  std::shared_ptr<gd::AppState> state;
  std::vector<std::int64_t> ids;
  std::vector<std::string> keys;  // the thumbnail key (sha256 column) of each source
};

Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    l->dir = kCache / "lib";
    fs::remove_all(l->dir);
    fs::create_directories(l->dir);
    l->state = std::make_shared<gd::AppState>();
    l->state->thumbs_root = l->dir / "thumbs";
    l->state->db = gd::db::open_database(l->dir / "bench.db");
    auto conn = l->state->db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('bench', 'Bench', ?1)", l->dir.string());
    std::int64_t lib_id = conn->last_insert_rowid();
    int n = 0;
    for (const fs::path& p : sources()) {
      std::string key = gd::util::hex_lower(&n, sizeof n) + std::string(56, '0');
      conn->execute(
          "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, orientation) "
          "VALUES (?1, ?2, ?3, ?4, 1, ?5, 0)",
          gd::util::uuid_v4(), lib_id, p.string(), p.filename().string(), key);
      l->ids.push_back(conn->last_insert_rowid());
      l->keys.push_back(key);
      ++n;
    }
    return l;
  }();
  return *lib;
}

// User and system CPU seconds of the whole process so far.
double process_cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void fresh_folder(const fs::path& p) {
  fs::remove_all(p);
  fs::create_directories(p);
}

void BM_EnsureThumbnailsBatch(benchmark::State& st) {
  Library& lib = library();
  {
    auto conn = lib.state->db->lock();
    conn->execute("DELETE FROM thumb_lru");
  }
  double cpu = 0, wall = 0;
  for (auto _ : st) {
    st.PauseTiming();
    fresh_folder(lib.state->thumbs_root);
    st.ResumeTiming();
    const double cpu0 = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto found = gd::thumbnails::ensure_thumbnails_batch(*lib.state, lib.ids, "sm");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += process_cpu_seconds() - cpu0;
    if (found != image_count()) st.SkipWithError("not every photo was found");
  }
  std::size_t made = 0;
  for (auto& e : fs::recursive_directory_iterator(lib.state->thumbs_root))
    if (e.is_regular_file()) ++made;
  if (made != static_cast<std::size_t>(image_count())) st.SkipWithError("not every thumbnail was written");
  st.counters["images"] = image_count();
  st.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  st.counters["peak_rss_mb"] = double(ru.ru_maxrss) / 1024.0;
  // Shown as time per image.
  st.counters["per_image"] =
      benchmark::Counter(image_count(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

fs::path output_name(const fs::path& folder, const fs::path& source) {
  return folder / (source.stem().string() + "-sm.jpg");
}

// Our pipeline at the peer's load scale: the thumbnail renderer's decode
// streamed into one Lanczos-3 resize, then JPEG.
void BM_OursAtPeerScale(benchmark::State& st) {
  const auto files = sources();
  const fs::path out = kCache / "ours-same-out";
  std::atomic<int> failed{0};
  for (auto _ : st) {
    st.PauseTiming();
    fresh_folder(out);
    st.ResumeTiming();
    gd::util::parallel_each(files.size(), [&](std::size_t i) {
      try {
        gd::imaging::DecodeOptions options;
        options.keep_alpha = false;
        options.jpeg_shrink = peer_shrink(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, kTarget);
        const auto size = gd::imaging::fit_longest_side(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, kTarget);
        const gd::imaging::Image img = gd::thumbnails::open_image_resized(files[i], options, size.width, size.height);
        gd::imaging::write_jpeg_file(output_name(out, files[i]), img, gd::thumbnails::kThumbnailQuality,
                                      gd::file_safety::Durability::Cache);
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  if (failed) st.SkipWithError("our same-work pass failed on some file");
  st.counters["images"] = image_count();
  st.counters["load_scale"] = peer_shrink(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, kTarget);
}

// One vipsthumbnail process per core, each given an equal share of the files.
// `one_thread`: VIPS_CONCURRENCY=1 in each, so the processes are the only parallelism.
void run_peer(benchmark::State& st, const fs::path& out, bool one_thread) {
  const auto files = sources();
  const unsigned procs = gd::util::usable_cores();
  for (auto _ : st) {
    st.PauseTiming();
    fresh_folder(out);
    std::vector<std::vector<std::string>> argvs(procs);
    for (unsigned i = 0; i < procs; ++i) {
      if (one_thread) argvs[i] = {"env", "VIPS_CONCURRENCY=1"};
      for (const char* a : {"vipsthumbnail", "--size", "512x512", "-o"}) argvs[i].push_back(a);
      argvs[i].push_back((out / "%s-sm.jpg[Q=88]").string());
    }
    for (std::size_t i = 0; i < files.size(); ++i) argvs[i % procs].push_back(files[i].string());
    st.ResumeTiming();
    std::vector<std::thread> workers;
    std::vector<int> codes(procs, -1);
    for (unsigned i = 0; i < procs; ++i)
      workers.emplace_back([&, i] {
        // A share may be empty when there are fewer files than cores.
        if (argvs[i].back().find("%s-sm.jpg") != std::string::npos) codes[i] = 0;
        else codes[i] = gd::platform::run_process(argvs[i]).exit_code;
      });
    for (auto& w : workers) w.join();
    for (int c : codes)
      if (c != 0) st.SkipWithError("vipsthumbnail failed");
  }
  std::size_t made = std::distance(fs::directory_iterator(out), fs::directory_iterator());
  if (made != files.size()) st.SkipWithError("vipsthumbnail did not write every thumbnail");
  st.counters["images"] = image_count();
  st.counters["processes"] = procs;
}

void BM_VipsthumbnailPeer(benchmark::State& st) { run_peer(st, kCache / "peer-out", false); }
void BM_VipsthumbnailOneThreadEach(benchmark::State& st) { run_peer(st, kCache / "peer-same-out", true); }

// PSNR in dB of outputs against references of the same size; the squared
// error is summed over every sample of every image.
struct Quality {
  double squared_error = 0;
  std::uint64_t samples = 0;
  int missing = 0;
  double psnr() const {
    if (samples == 0) return 0;
    const double mse = squared_error / double(samples);
    return mse == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mse);
  }
};

void report_quality(const std::vector<fs::path>& files, const Library& lib) {
  struct Side {
    const char* name;
    std::function<fs::path(std::size_t)> output;
    Quality q;
  };
  std::vector<Side> sides = {
      {"ours (user-facing)", [&](std::size_t i) {
         return gd::thumbnails::thumbnail_path_no_create(lib.state->thumbs_root, lib.keys[i], "sm");
       }},
      {"vipsthumbnail (user-facing)", [&](std::size_t i) { return output_name(kCache / "peer-out", files[i]); }},
      {"ours at the peer's scale", [&](std::size_t i) { return output_name(kCache / "ours-same-out", files[i]); }},
      {"vipsthumbnail, one thread each",
       [&](std::size_t i) { return output_name(kCache / "peer-same-out", files[i]); }},
  };
  std::mutex m;
  gd::util::parallel_each(files.size(), [&](std::size_t i) {
    gd::imaging::Image reference;
    try {
      gd::imaging::DecodeOptions full;
      full.keep_alpha = false;
      reference = gd::imaging::to_rgb(gd::imaging::decode_file(files[i], full));
      const auto size = gd::imaging::fit_longest_side(reference.width, reference.height, kTarget);
      reference = gd::imaging::resize_lanczos3(reference, size.width, size.height);
    } catch (const std::exception&) {
      std::lock_guard lk(m);
      for (auto& s : sides) ++s.q.missing;
      return;
    }
    for (auto& s : sides) {
      double err = 0;
      std::uint64_t n = 0;
      bool usable = false;
      try {
        const gd::imaging::Image out = gd::imaging::to_rgb(gd::imaging::decode_file(s.output(i)));
        if (out.width == reference.width && out.height == reference.height &&
            out.pixels.size() == reference.pixels.size()) {
          usable = true;
          for (std::size_t k = 0; k < out.pixels.size(); ++k) {
            const double d = double(out.pixels[k]) - double(reference.pixels[k]);
            err += d * d;
          }
          n = out.pixels.size();
        }
      } catch (const std::exception&) {
      }
      std::lock_guard lk(m);
      if (usable) {
        s.q.squared_error += err;
        s.q.samples += n;
      } else {
        ++s.q.missing;
      }
    }
  });
  for (const auto& s : sides) {
    std::cout << "psnr " << s.name << " = " << s.q.psnr() << " dB";
    if (s.q.missing) std::cout << " (" << s.q.missing << " outputs missing or of another size)";
    std::cout << "\n";
  }
}

}  // namespace

BENCHMARK(BM_EnsureThumbnailsBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VipsthumbnailPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OursAtPeerScale)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VipsthumbnailOneThreadEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  sources();  // generate outside any timing
  gd::bench::RatioReporter reporter({{"BM_EnsureThumbnailsBatch", "BM_VipsthumbnailPeer"},
                                     {"BM_OursAtPeerScale", "BM_VipsthumbnailOneThreadEach"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "nproc " << std::thread::hardware_concurrency() << ", " << image_count() << " images\n"
            << "user-facing ratio (target <= 1.25): "
            << reporter.seconds("BM_EnsureThumbnailsBatch") / reporter.seconds("BM_VipsthumbnailPeer") << "\n"
            << "same-work ratio: "
            << reporter.seconds("BM_OursAtPeerScale") / reporter.seconds("BM_VipsthumbnailOneThreadEach") << "\n";
  report_quality(sources(), library());
  benchmark::Shutdown();
  return 0;
}
