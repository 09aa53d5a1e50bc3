// Thumbnail batch throughput: `ensure_thumbnails_batch` of size "sm" over 200
// fresh twelve-megapixel JPEGs, against vipsthumbnail making the same sizes
// from the same files with one process per core, in the same run. The
// sources are generated once into a cache folder under /tmp and kept; every
// iteration starts from an empty thumbnails folder, so nothing is a cache hit.
// The ratio (ours / peer) is printed at the end; the target is at most 1.25.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jpeg_corpus.h"
#include "state/state.h"
#include "db/connection.h"
#include "imaging/decode.h"
#include "platform/process.h"
#include "thumbnails/service.h"
#include "util/text.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

constexpr int kImages = 200;
const fs::path kCache = gd::bench::kJpegCorpusCache;

std::vector<fs::path> sources() {
  static std::vector<fs::path> files = gd::bench::jpeg_corpus(kImages);
  return files;
}

struct Library {
  fs::path dir;
  std::shared_ptr<gd::AppState> state;
  std::vector<std::int64_t> ids;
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
      ++n;
    }
    return l;
  }();
  return *lib;
}

void fresh_folder(const fs::path& p) {
  fs::remove_all(p);
  fs::create_directories(p);
}

double g_ours = 0, g_peer = 0;

void BM_EnsureThumbnailsBatch(benchmark::State& st) {
  Library& lib = library();
  {
    auto conn = lib.state->db->lock();
    conn->execute("DELETE FROM thumb_lru");
  }
  for (auto _ : st) {
    st.PauseTiming();
    fresh_folder(lib.state->thumbs_root);
    st.ResumeTiming();
    auto found = gd::thumbnails::ensure_thumbnails_batch(*lib.state, lib.ids, "sm");
    if (found != kImages) st.SkipWithError("not every photo was found");
  }
  std::size_t made = 0;
  for (auto& e : fs::recursive_directory_iterator(lib.state->thumbs_root))
    if (e.is_regular_file()) ++made;
  if (made != static_cast<std::size_t>(kImages)) st.SkipWithError("not every thumbnail was written");
  st.counters["images"] = kImages;
  // Shown as time per image.
  st.counters["per_image"] =
      benchmark::Counter(kImages, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_VipsthumbnailPeer(benchmark::State& st) {
  const auto files = sources();
  const unsigned procs = std::max(1u, std::thread::hardware_concurrency());
  const fs::path out = kCache / "peer-out";
  for (auto _ : st) {
    st.PauseTiming();
    fresh_folder(out);
    std::vector<std::vector<std::string>> argvs(procs);
    for (unsigned i = 0; i < procs; ++i)
      argvs[i] = {"vipsthumbnail", "--size", "512x512", "-o", (out / "%s-sm.jpg[Q=88]").string()};
    for (std::size_t i = 0; i < files.size(); ++i) argvs[i % procs].push_back(files[i].string());
    st.ResumeTiming();
    std::vector<std::thread> workers;
    std::vector<int> codes(procs, -1);
    for (unsigned i = 0; i < procs; ++i)
      workers.emplace_back([&, i] { codes[i] = gd::platform::run_process(argvs[i]).exit_code; });
    for (auto& w : workers) w.join();
    for (int c : codes)
      if (c != 0) st.SkipWithError("vipsthumbnail failed");
  }
  std::size_t made = std::distance(fs::directory_iterator(out), fs::directory_iterator());
  if (made != files.size()) st.SkipWithError("vipsthumbnail did not write every thumbnail");
  st.counters["images"] = kImages;
  st.counters["processes"] = procs;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double secs = r.GetAdjustedRealTime() / 1e9 * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1);
      if (r.benchmark_name().find("EnsureThumbnailsBatch") != std::string::npos) g_ours = secs;
      if (r.benchmark_name().find("VipsthumbnailPeer") != std::string::npos) g_peer = secs;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_EnsureThumbnailsBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_VipsthumbnailPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  sources();  // generate outside any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_ours > 0 && g_peer > 0) {
    std::cout << "nproc " << std::thread::hardware_concurrency() << ": ensure_thumbnails_batch " << g_ours * 1e3
              << " ms, vipsthumbnail " << g_peer * 1e3 << " ms, ratio " << g_ours / g_peer << " (target <= 1.25)\n";
  }
  benchmark::Shutdown();
  return 0;
}
