// export_photos of twelve-megapixel JPEGs with {"max_dim":1920,"format":
// "jpeg","quality":85} against vipsthumbnail --size 1920 writing quality-85
// JPEGs of the same files, one process per core, in the same run.
// GD_BENCH_EXPORT_FILES=N exports the first N corpus files only (default 200).
//
// Two ratios:
//   user-facing  export_photos over vipsthumbnail as each runs by default
//                (target: at most 1.3x). They do different work: we decode at
//                the largest DCT scale that covers 1920 (1/2 here), vipsthumbnail
//                keeps a factor of two for its resize and so decodes at full
//                size, and each of its processes runs its own thread pool on
//                top of the per-core processes.
//   same work    the same load scale on both sides: our export pipeline
//                (decode, resize, JPEG at 85) held to the peer's full-size
//                decode on the task pool, against vipsthumbnail with
//                VIPS_CONCURRENCY=1 in each per-core process.
#include <benchmark/benchmark.h>

#include <atomic>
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
#include "platform/process.h"
#include "ratio.h"
#include "app_state/app_state.h"
#include "thumbnails/opener.h"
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
  spec.max_dim = 1920;
  spec.format = "jpeg";
  spec.quality = 85;
  for (auto _ : st) {
    st.PauseTiming();
    fresh(kDir / "ours");
    st.ResumeTiming();
    gd::exporting::export_photos(*lib.state, lib.ids, (kDir / "ours").string(), spec, false);
  }
  st.counters["images"] = static_cast<double>(lib.ids.size());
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
  const int shrink = peer_shrink(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, 1920);
  const auto size = gd::imaging::fit_longest_side(gd::bench::kCorpusWidth, gd::bench::kCorpusHeight, 1920);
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

// One vipsthumbnail process per core, each given an equal share of the files.
// `one_thread`: VIPS_CONCURRENCY=1 in each, so the processes are the only parallelism.
void run_peer(benchmark::State& st, const fs::path& out, bool one_thread) {
  Library& lib = library();
  const unsigned procs = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : st) {
    st.PauseTiming();
    fresh(out);
    std::vector<std::vector<std::string>> argvs(procs);
    for (auto& a : argvs) {
      if (one_thread) a = {"env", "VIPS_CONCURRENCY=1"};
      for (const std::string& arg : {std::string("vipsthumbnail"), std::string("--size"), std::string("1920"),
                                     std::string("-o"), (out / "%s.jpg[Q=85]").string()})
        a.push_back(arg);
    }
    const std::size_t empty = argvs[0].size();
    for (std::size_t i = 0; i < lib.files.size(); ++i) argvs[i % procs].push_back(lib.files[i].string());
    st.ResumeTiming();
    std::vector<std::thread> workers;
    std::vector<int> codes(procs, 0);
    for (unsigned i = 0; i < procs; ++i)
      workers.emplace_back([&, i] {
        if (argvs[i].size() > empty) codes[i] = gd::platform::run_process(argvs[i]).exit_code;
      });
    for (auto& w : workers) w.join();
    for (int c : codes)
      if (c != 0) st.SkipWithError("vipsthumbnail failed");
  }
  st.counters["processes"] = procs;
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
  std::cout << "nproc " << std::thread::hardware_concurrency() << ", " << file_count() << " images\n";
  return gd::bench::run_with_ratios(argc, argv,
                                    {{"BM_ExportPhotos", "BM_VipsthumbnailPeer"},
                                     {"BM_OursAtPeerScale", "BM_VipsthumbnailOneThreadEach"}});
}
