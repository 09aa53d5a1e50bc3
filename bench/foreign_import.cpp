// The Takeout import against the folder import it starts with, in the same run.
//
// The corpus: 3,000 small JPEGs (640x480), generated once into
// /tmp/gd-bench-takeout twice over: `takeout/` with a JSON sidecar beside each
// file (title, description, capture time, position, favourite) spread over
// album folders, and `plain/`, the same files without sidecars.
// GD_BENCH_TAKEOUT_FILES=N builds and measures a corpus of N files instead.
// The floor: the folder scan of `plain/` (what `import_folder` runs). The
// Takeout import scans the same files and then applies every sidecar; the
// ratio says what the sidecar pass adds on top of the scan (target: at most
// 1.25x).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "ratio.h"

#include "core/events.h"
#include "db/connection.h"
#include "imaging/decode.h"
#include "import/scanner.h"
#include "import/takeout.h"
#include "throttle/throttle.h"

namespace fs = std::filesystem;
using namespace glimmerdeck;

namespace {

const fs::path kCorpus = "/tmp/gd-bench-takeout";

int file_count() {
  if (const char* n = std::getenv("GD_BENCH_TAKEOUT_FILES")) {
    const int v = std::atoi(n);
    if (v > 0) return v;
  }
  return 3000;
}

// The corpus folder for `n` files, generated when its marker is missing.
fs::path corpus() {
  static const fs::path root = [] {
    const int n = file_count();
    const fs::path dir = kCorpus / std::to_string(n);
    const fs::path marker = dir / ".complete";
    if (fs::exists(marker)) return dir;
    fs::remove_all(dir);
    imaging::init_vips();
    for (int i = 0; i < n; ++i) {
      const std::string album = "Album " + std::to_string(i % 20);
      const std::string name = "IMG_" + std::to_string(10000 + i) + ".jpg";
      fs::create_directories(dir / "takeout" / album);
      fs::create_directories(dir / "plain" / album);
      // Distinct content per file, so hashes and fingerprints differ.
      vips::VImage xy = vips::VImage::xyz(640, 480);
      vips::VImage img = (xy.extract_band(0) * (0.2 + (i % 13) * 0.03) + xy.extract_band(1) * 0.3 + i % 97)
                             .bandjoin({xy.extract_band(1) * 0.4 + 20, xy.extract_band(0) * 0.1 + (i % 50)})
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
      const fs::path takeout_file = dir / "takeout" / album / name;
      img.jpegsave(takeout_file.c_str(), vips::VImage::option()->set("Q", 85));
      fs::copy_file(takeout_file, dir / "plain" / album / name);
      std::ofstream(dir / "takeout" / album / (name + ".json"))
          << R"({"title":")" << name << R"(","description":"Bench photo )" << i
          << R"(","photoTakenTime":{"timestamp":")" << (1500000000 + i * 60)
          << R"(","formatted":"x"},"geoData":{"latitude":48.85,"longitude":2.35,"altitude":0.0},)"
          << R"("favorited":)" << (i % 5 == 0 ? "true" : "false") << "}";
    }
    std::ofstream(marker) << "ok\n";
    return dir;
  }();
  return root;
}

// A fresh library database for one run; answers the library id.
std::int64_t fresh_library(const fs::path& db_dir, db::DbHandle& db) {
  fs::remove_all(db_dir);
  fs::create_directories(db_dir);
  db = db::open_database(db_dir / "lib.db");
  auto conn = db->lock();
  conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('b', 'Bench', '/bench')");
  return conn->last_insert_rowid();
}

import::ScanHooks bench_hooks() {
  import::ScanHooks hooks;
  // Never waits for mains power: a laptop on battery would stall the run.
  hooks.pause_on_battery = [] { return false; };
  return hooks;
}

template <class Run>
void time_runs(benchmark::State& state, const char* tag, Run run) {
  throttle::perf_set_throttle(100, false);  // the throttle off for both sides
  const fs::path db_dir = fs::temp_directory_path() / ("gd-bench-takeout-db-" + std::string(tag) + "-" +
                                                       std::to_string(::getpid()));
  for (auto _ : state) {
    state.PauseTiming();
    db::DbHandle db;
    const std::int64_t library = fresh_library(db_dir, db);
    core::NullEventSink events;
    state.ResumeTiming();
    if (run(events, db, library) != static_cast<std::uint64_t>(file_count()))
      state.SkipWithError("not every file was imported");
  }
  fs::remove_all(db_dir);
  state.counters["files"] = file_count();
}

// The floor: the folder scan of the copy without sidecars.
void BM_ImportFolderPlain(benchmark::State& state) {
  const fs::path plain = corpus() / "plain";
  time_runs(state, "plain", [&](core::EventSink& events, const db::DbHandle& db, std::int64_t library) {
    return import::scan_folder(events, db, library, plain, bench_hooks());
  });
}

void BM_TakeoutImport(benchmark::State& state) {
  const fs::path takeout = corpus() / "takeout";
  time_runs(state, "takeout", [&](core::EventSink& events, const db::DbHandle& db, std::int64_t library) {
    auto result = import::import_takeout_folder(events, db, library, takeout, bench_hooks());
    if (result.metadata_recovered != static_cast<std::uint64_t>(file_count())) return std::uint64_t{0};
    return result.photos_imported;
  });
}

}  // namespace

BENCHMARK(BM_ImportFolderPlain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_TakeoutImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(argc, argv, {{"BM_TakeoutImport", "BM_ImportFolderPlain"}});
}
