// ai_enqueue_kind over a whole library (100,000 photos × 6 kinds) against the
// floor of inserting the same rows with one prepared statement in one
// transaction on the same kind of database. The enqueue commits every 1,000
// rows and lets go of the main connection in between; the counter
// "longest_wait_ms" is the longest another thread waited for that lock.
// Size: GD_BENCH_AI_PHOTOS (default 100000).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ai/queue/jobs.h"
#include "db/connection.h"
#include "ratio.h"

namespace {

using namespace glimmerdeck;
namespace fs = std::filesystem;

std::int64_t photo_count() {
  const char* env = std::getenv("GD_BENCH_AI_PHOTOS");
  // Text that atoll cannot read gives 0, and the clamp turns 0 or a negative value into one photo:
  // "abc" and "-5" both run with 1, while an unset variable gives 100000.
  return env ? std::max<std::int64_t>(1, std::atoll(env)) : 100000;
}

// The literal 6 in both SetItemsProcessed calls is this list's length, so the two must change
// together.
const std::vector<std::string> kKinds = {"quality", "faces", "objects", "ocr", "clip", "scene_tag"};

// Each iteration builds a new one, so its inserts start from an empty job table. The folder name
// depends only on the process id, so two of these must not be alive at once: the second
// constructor would delete the first one's files.
struct Library {
  fs::path dir;
  db::DbHandle db;
  std::vector<std::int64_t> ids;
  Library() {
    dir = fs::temp_directory_path() / ("gd-bench-ai-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = db::open_database(dir / "lib.db");
    auto c = db->lock();
    c->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('l', 'L', '/p')");
    std::int64_t lib = c->last_insert_rowid();
    db::Transaction tx(*c, db::Transaction::Mode::Immediate);
    auto st = c->prepare("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, 'f', 1)");
    for (std::int64_t i = 0; i < photo_count(); ++i) {
      st.reset();
      st.bind_all("u" + std::to_string(i), lib, "/p/" + std::to_string(i) + ".jpg");
      st.exec();
      ids.push_back(c->last_insert_rowid());
    }
    tx.commit();
  }
  ~Library() {
    // Members are destroyed after this body runs, so the handle is dropped by hand before its
    // files are removed.
    db.reset();
    fs::remove_all(dir);
  }
};

void BM_FloorOneTransaction(benchmark::State& st) {
  for (auto _ : st) {
    Library lib;
    // The clock starts once the photos are seeded, and stops after the inner scope has released
    // the statement and the lock, so the commit is counted but building and deleting the library
    // are not.
    auto t0 = std::chrono::steady_clock::now();
    {
      auto c = lib.db->lock();
      db::Transaction tx(*c, db::Transaction::Mode::Immediate);
      auto ins = c->prepare("INSERT INTO ai_jobs (photo_id, kind) VALUES (?1, ?2)");
      for (std::int64_t id : lib.ids)
        for (const auto& k : kKinds) {
          ins.reset();
          ins.bind(1, id);
          ins.bind(2, k);
          ins.exec();
        }
      tx.commit();
    }
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // With the defaults this is 3 × 100,000 × 6 = 1,800,000 rows.
  st.SetItemsProcessed(st.iterations() * photo_count() * 6);
}
BENCHMARK(BM_FloorOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

void BM_EnqueueKind(benchmark::State& st) {
  double longest_ms = 0;
  for (auto _ : st) {
    Library lib;
    std::atomic<bool> done{false};
    std::atomic<double> worst{0};
    // Another command's view: how long does taking the main connection take?
    std::thread probe([&] {
      while (!done) {
        auto t0 = std::chrono::steady_clock::now();
        { auto c = lib.db->lock(); }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        // Only this thread writes worst, so a separate compare and store cannot lose a larger
        // value.
        if (ms > worst) worst = ms;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ai::enqueue_ai_jobs(*lib.db, kKinds, lib.ids));
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The probe loops until this is set, so it must come before the join, which in turn must
    // finish before worst is read and lib is destroyed.
    done = true;
    probe.join();
    longest_ms = std::max(longest_ms, worst.load());
  }
  st.SetItemsProcessed(st.iterations() * photo_count() * 6);
  st.counters["longest_wait_ms"] = longest_ms;
}
BENCHMARK(BM_EnqueueKind)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // These strings must match the registered benchmark function names.
  return glimmerdeck::bench::run_with_ratios(argc, argv, {{"BM_EnqueueKind", "BM_FloorOneTransaction"}});
}
