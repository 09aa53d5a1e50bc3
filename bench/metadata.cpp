// Metadata writes over many photos: `template_apply` (a title and two custom
// fields) and `batch_rename`, each over 10,000 photos (GD_BENCH_PHOTOS
// overrides), against the floor of the same statements run through the bare
// sqlite3 C API on a copy of the same database with the same pragmas.
// Reported as ratios, with the longest single hold of the main mutex (the
// whole call holds it) as the counter "max_hold_ms".
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "db/connection.h"
#include "metadata/custom_fields.h"
#include "metadata/rename.h"
#include "util/text.h"
#include "ratio.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

// The floor repeats these values by hand: the title goes to a column of photos, the other two to
// rows of custom_metadata. A change here needs the same change in BM_FloorTemplateApply, or the
// two sides stop doing the same work.
const char* const kFields = R"({"title":"Sunset","Photographer":"Ann","Project":"Coast"})";
const char* const kPattern = "{date:YYYY-MM-DD}_{nnnn}";

// Unset gives 10,000. Text that atoi reads as 0, and negative numbers, are raised to 1, so the bed
// holds at least one photo.
int photo_count() {
  const char* env = std::getenv("GD_BENCH_PHOTOS");
  return env ? std::max(1, std::atoi(env)) : 10'000;
}

// Prepare, open and exec answer SQLITE_OK, while a step answers SQLITE_DONE or SQLITE_ROW, so all
// three count as success. Anything else ends the process, since a ratio over failed statements
// would mean nothing.
void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Two copies of one freshly filled database: `main` for the product's calls, `floor` for the bare
// C API. `ids` holds the photos in insertion order, valid in both copies because the file is
// copied after the rows exist.
struct Bed {
  fs::path dir;
  gd::db::DbHandle main;
  sqlite3* floor = nullptr;
  std::vector<std::int64_t> ids;

  Bed() {
    std::string tmpl = (fs::temp_directory_path() / "gd-bench-metadata-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    {
      auto db = gd::db::open_database(dir / "lib.db");
      auto conn = db->lock();
      conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('lib', 'L', '/p')");
      const std::int64_t lib = conn->last_insert_rowid();
      // One transaction around the whole fill; otherwise every insert would be a commit of its
      // own.
      gd::db::Transaction tx(*conn);
      for (int i = 0; i < photo_count(); ++i) {
        conn->execute(
            "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, captured_at)"
            " VALUES (?1, ?2, ?3, ?4, 1, 0, ?5)",
            gd::util::uuid_v4(), lib, "/p/IMG_" + std::to_string(i) + ".JPG", "IMG_" + std::to_string(i) + ".JPG",
            gd::util::iso_seconds(1'700'000'000 + i * 60));
        ids.push_back(conn->last_insert_rowid());
        // Photos with an even index get an exif row, so the rename query's LEFT JOIN meets both a
        // match and a missing row.
        if (i % 2 == 0) conn->execute("INSERT INTO exif (photo_id, camera_make) VALUES (?1, 'Canon')", ids.back());
      }
      tx.commit();
      // Moves everything from the write-ahead log into lib.db, because the copy below takes that
      // one file alone. It has to follow the commit, and the scope's end drops this connection
      // before the copy.
      conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    }
    fs::copy_file(dir / "lib.db", dir / "floor.db");
    main = gd::db::open_database(dir / "lib.db");
    check(sqlite3_open_v2((dir / "floor.db").c_str(), &floor, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
          floor);
    check(sqlite3_exec(floor, gd::db::kPragmaBatch, nullptr, nullptr, nullptr), floor);
  }
  // Both databases are let go before their folder is removed. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~Bed() {
    sqlite3_close_v2(floor);
    main.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use and shared by all four benchmarks, so rows written by one pass are still
// there for the next. Callers fetch it before their timed loop, which keeps the fill out of the
// figures.
Bed& bed() {
  static Bed b;
  return b;
}

// Runs `call` under one hold of the main mutex, as the command does, and
// reports the longest hold seen.
template <class F>
void run_held(benchmark::State& state, F&& call) {
  Bed& b = bed();
  double max_hold = 0;
  for (auto _ : state) {
    auto conn = b.main->lock();
    // Started once the lock is held, so waiting for it is not counted as holding it.
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call(*conn));
    max_hold = std::max(max_hold, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["max_hold_ms"] = max_hold;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.ids.size()));
}

void BM_TemplateApply(benchmark::State& state) {
  run_held(state, [](gd::db::Connection& c) { return gd::metadata::apply_metadata_fields(c, bed().ids, kFields); });
}
BENCHMARK(BM_TemplateApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FloorTemplateApply(benchmark::State& state) {
  Bed& b = bed();
  sqlite3_stmt* title = nullptr;
  sqlite3_stmt* upsert = nullptr;
  check(sqlite3_prepare_v2(b.floor, "UPDATE photos SET title = ?1 WHERE id = ?2", -1, &title, nullptr), b.floor);
  check(sqlite3_prepare_v2(b.floor,
                           "INSERT INTO custom_metadata (photo_id, key, value) VALUES (?1, ?2, ?3)\n"
                           "         ON CONFLICT(photo_id, key) DO UPDATE SET value = excluded.value",
                           -1, &upsert, nullptr),
        b.floor);
  const std::pair<const char*, const char*> fields[] = {{"Photographer", "Ann"}, {"Project", "Coast"}};
  for (auto _ : state) {
    for (std::int64_t id : b.ids) {
      sqlite3_bind_text(title, 1, "Sunset", -1, SQLITE_STATIC);
      sqlite3_bind_int64(title, 2, id);
      check(sqlite3_step(title), b.floor);
      // A statement must be reset before it can be bound again; the bindings themselves survive
      // the reset.
      sqlite3_reset(title);
      for (const auto& [k, v] : fields) {
        sqlite3_bind_int64(upsert, 1, id);
        sqlite3_bind_text(upsert, 2, k, -1, SQLITE_STATIC);
        sqlite3_bind_text(upsert, 3, v, -1, SQLITE_STATIC);
        check(sqlite3_step(upsert), b.floor);
        sqlite3_reset(upsert);
      }
    }
  }
  sqlite3_finalize(title);
  sqlite3_finalize(upsert);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.ids.size()));
}
// With three passes on a fresh bed, the first inserts two custom rows per photo and the other two
// take the ON CONFLICT update.
BENCHMARK(BM_FloorTemplateApply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BatchRename(benchmark::State& state) {
  run_held(state, [](gd::db::Connection& c) { return gd::metadata::rename_photos_by_pattern(c, bed().ids, kPattern); });
}
BENCHMARK(BM_BatchRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same query and update per photo; the new name is built with one
// snprintf from the capture date's first ten bytes and the number.
void BM_FloorBatchRename(benchmark::State& state) {
  Bed& b = bed();
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  check(sqlite3_prepare_v2(b.floor,
                           "SELECT p.filename, p.captured_at,\n"
                           "                    COALESCE(e.camera_model, e.camera_make, '') AS camera\n"
                           "             FROM photos p LEFT JOIN exif e ON e.photo_id = p.id\n"
                           "             WHERE p.id = ?1",
                           -1, &select, nullptr),
        b.floor);
  check(sqlite3_prepare_v2(b.floor, "UPDATE photos SET filename = ?1 WHERE id = ?2", -1, &update, nullptr), b.floor);
  for (auto _ : state) {
    int n = 1;
    for (std::int64_t id : b.ids) {
      sqlite3_bind_int64(select, 1, id);
      // An id without a row is skipped and uses up no number.
      if (sqlite3_step(select) != SQLITE_ROW) {
        sqlite3_reset(select);
        continue;
      }
      const auto* date = reinterpret_cast<const char*>(sqlite3_column_text(select, 1));
      char name[64];
      // A date starting 2023-11-14 with n = 1 gives "2023-11-14_0001.JPG"; n = 10000 simply takes
      // five digits. A null date gives "_0001.JPG". At most ten date bytes are taken, so the name
      // fits the buffer and len is its true length.
      const int len = std::snprintf(name, sizeof name, "%.10s_%04d.JPG", date ? date : "", n);
      // Only now, because the date points into the statement's row and is invalid after the reset.
      sqlite3_reset(select);
      // SQLite takes its own copy, as the binding outlives this iteration's local buffer.
      sqlite3_bind_text(update, 1, name, len, SQLITE_TRANSIENT);
      sqlite3_bind_int64(update, 2, id);
      check(sqlite3_step(update), b.floor);
      sqlite3_reset(update);
      ++n;
    }
  }
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.ids.size()));
}
BENCHMARK(BM_FloorBatchRename)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Each pair names the product's benchmark first and its floor second, spelled like the functions
  // registered above.
  return glimmerdeck::bench::run_with_ratios(argc, argv, {{"BM_TemplateApply", "BM_FloorTemplateApply"}, {"BM_BatchRename", "BM_FloorBatchRename"}});
}
