// One cloud sync run over N queued 20 kB JPEGs served by the apple_local
// stand-in (download, import every 25 files, link), against its floor in the
// same run: `cp` of the same files into a folder, `sync -f` of it (the loop
// keeps each download only once it is on disk), plus import_folder of that
// folder. The same run without its imports shows the loop's own share.
// GD_BENCH_CLOUD_FILES sets N (default 10,000).
#include <benchmark/benchmark.h>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "ratio.h"

#include "cloud/sync_loop.h"
#include "cloud/sources.h"
#include "core/events.h"
#include "db/connection.h"
#include "imaging/decode.h"
#include "import/import_folder.h"
#include "platform/process.h"
#include "cloud/token_store.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace glimmerdeck;

namespace {

int file_count() {
  const char* v = std::getenv("GD_BENCH_CLOUD_FILES");
  return v ? std::max(1, std::atoi(v)) : 10000;
}

const fs::path kCorpus = "/tmp/gd-bench-cloud";

// N copies of a few small noisy JPEGs of about 20 kB.
fs::path corpus() {
  static const fs::path dir = [] {
    const int n = file_count();
    const fs::path d = kCorpus / std::to_string(n);
    if (fs::exists(d / ".complete")) return d;
    fs::remove_all(d);
    fs::create_directories(d);
    imaging::init_vips();
    std::vector<std::string> variants;
    for (int v = 0; v < 8; ++v) {
      vips::VImage img = vips::VImage::gaussnoise(180, 135, vips::VImage::option()->set("mean", 100.0 + v)).bandjoin({vips::VImage::gaussnoise(180, 135), vips::VImage::gaussnoise(180, 135)});
      void* buf = nullptr;
      size_t len = 0;
      if (vips_jpegsave_buffer(img.cast(VIPS_FORMAT_UCHAR).get_image(), &buf, &len, "Q", 90, nullptr) != 0)
        throw std::runtime_error("jpegsave");
      variants.emplace_back(static_cast<const char*>(buf), len);
      g_free(buf);
    }
    for (int i = 0; i < n; ++i) std::ofstream(d / ("IMG_" + std::to_string(i) + ".jpg"), std::ios::binary) << variants[i % 8];
    std::ofstream(d / ".complete") << "ok";
    return d;
  }();
  return dir;
}

struct Fixture {
  testkit::TempDir dir;
  AppState state;
  std::int64_t library = 0;
  Fixture() {
    state.db = db::open_database(dir.path() / "lib.db");
    state.thumbs_root = dir.path() / "thumbs";
    fs::create_directories(state.thumbs_root);
    auto conn = state.db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', ?1)", dir.path().string());
    library = conn->last_insert_rowid();
  }
};

// One run over the queued corpus; `import_files` false hands the finished
// files to no importer, which leaves the loop's own share: the downloads and
// its statements per file.
void sync_run(benchmark::State& st, bool import_files) {
  const fs::path src = corpus();
  for (auto _ : st) {
    st.PauseTiming();
    Fixture fx;
    ::setenv("GLIMMERDECK_DISABLE_KEYRING", "1", 1);
    ::setenv("XDG_DATA_HOME", (fx.dir.path() / "data").c_str(), 1);
    const std::int64_t source = cloud::create_source(fx.state, fx.library, "apple_local", "bench");
    cloud::save_provider_credentials(fx.state, "apple_local", "-", src.string());
    const std::string uuid = cloud::load_source(fx.state.db, source).uuid;
    std::ofstream(cloud::auth_fallback_path(uuid)) << R"({"access_token":"x","expires_at":0})";
    {
      auto conn = fx.state.db->lock();
      db::Transaction tx(*conn);
      for (int i = 0; i < file_count(); ++i) {
        const std::string name = "IMG_" + std::to_string(i) + ".jpg";
        conn->execute("INSERT INTO source_assets (source_id, remote_id, filename, size_bytes) VALUES (?1, ?2, ?3, 20000)",
                      source, (src / name).string(), name);
        conn->execute("INSERT INTO download_queue (source_asset_id) VALUES (?1)", conn->last_insert_rowid());
      }
      tx.commit();
    }
    core::NullEventSink events;
    cloud::SyncEnv env = cloud::default_sync_env(events, fx.state.thumbs_root, fx.state.db, fx.library);
    if (!import_files) {
      env.import = [](const fs::path&, const std::vector<fs::path>&) {};
      env.finished = nullptr;
    }
    st.ResumeTiming();
    cloud::run_source_sync(env, fx.state.db, fx.library, source, std::make_shared<std::atomic<bool>>(false));
    st.PauseTiming();
    const std::int64_t done =
        fx.state.db->lock()->query_i64(import_files ? "SELECT COUNT(*) FROM source_assets WHERE photo_id IS NOT NULL"
                                                    : "SELECT COUNT(*) FROM download_queue WHERE state = 'done'");
    if (done != file_count()) st.SkipWithError(import_files ? "not every asset was linked" : "not every file came down");
    st.ResumeTiming();
  }
}

void BM_CloudSyncRun(benchmark::State& st) { sync_run(st, true); }
void BM_CloudSyncLoopWithoutImports(benchmark::State& st) { sync_run(st, false); }

void BM_FloorCopyThenImportFolder(benchmark::State& st) {
  const fs::path src = corpus();
  for (auto _ : st) {
    st.PauseTiming();
    Fixture fx;
    const fs::path dst = fx.dir.path() / "copy";
    core::NullEventSink events;
    st.ResumeTiming();
    platform::run_process({"cp", "-r", src.string(), dst.string()});
    platform::run_process({"sync", "-f", dst.string()});
    import::import_folder(fx.state, events, fx.library, dst.string());
  }
}

// Three repetitions each, every one on a fresh library; the ratio is of the medians.
BENCHMARK(BM_CloudSyncRun)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_CloudSyncLoopWithoutImports)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_FloorCopyThenImportFolder)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(argc, argv, {{"BM_CloudSyncRun", "BM_FloorCopyThenImportFolder"}});
}
