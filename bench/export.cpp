// export_photos of twelve-megapixel JPEGs with {"max_dim":1920,"format":
// "jpeg","quality":85} against vipsthumbnail --size 1920 writing quality-85
// JPEGs of the same files, one process per core, in the same run (target: at
// most 1.3x). GD_BENCH_EXPORT_FILES=N exports the first N corpus files only
// (default 200).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "db/connection.h"
#include "export/export.h"
#include "imaging/decode.h"
#include "jpeg_corpus.h"
#include "platform/process.h"
#include "ratio.h"
#include "state/state.h"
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

void BM_VipsthumbnailPeer(benchmark::State& st) {
  Library& lib = library();
  const unsigned procs = std::max(1u, std::thread::hardware_concurrency());
  for (auto _ : st) {
    st.PauseTiming();
    fresh(kDir / "peer");
    std::vector<std::vector<std::string>> argvs(procs);
    for (auto& a : argvs) a = {"vipsthumbnail", "--size", "1920", "-o", (kDir / "peer" / "%s.jpg[Q=85]").string()};
    for (std::size_t i = 0; i < lib.files.size(); ++i) argvs[i % procs].push_back(lib.files[i].string());
    st.ResumeTiming();
    std::vector<std::thread> workers;
    std::vector<int> codes(procs, 0);
    for (unsigned i = 0; i < procs; ++i)
      workers.emplace_back([&, i] {
        if (argvs[i].size() > 5) codes[i] = gd::platform::run_process(argvs[i]).exit_code;
      });
    for (auto& w : workers) w.join();
    for (int c : codes)
      if (c != 0) st.SkipWithError("vipsthumbnail failed");
  }
  st.counters["processes"] = procs;
}

BENCHMARK(BM_ExportPhotos)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsthumbnailPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gd::imaging::init_vips();
  std::cout << "nproc " << std::thread::hardware_concurrency() << ", " << file_count() << " images\n";
  return gd::bench::run_with_ratios(argc, argv, {{"BM_ExportPhotos", "BM_VipsthumbnailPeer"}});
}
