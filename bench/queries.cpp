// Listing, paging, search and count costs over a library of 1,000,000 photos
// built with SQL once per build folder (bench-cache/queries-1m, reused while
// its marker names the current generator). The deep page is compared with
// the first page of the same run (keyset paging must not grow with depth)
// and with the OFFSET form of the same page, which has to step over every
// earlier row. Full-text search of a common word (100,000 matches) is
// compared with the same FTS5 query stepped through the bare sqlite3 C API,
// reading every column: in its whole-row form (as the sqlite3 shell runs
// it) and ranked on ids first (target: at most 1.2× the faster); the
// statement search_fts ran before, through the same mapping, is measured
// beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <unistd.h>

#include "ratio.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <sqlite3.h>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/read_pool.h"
#include "queries/file_lock.h"
#include "queries/listing.h"
#include "queries/search.h"
#include "shell/output.h"
#include "shell/stdio_host.h"

namespace gd = glimmerdeck;
namespace q = glimmerdeck::queries;

namespace glimmerdeck::commands {
void register_photos_commands(Registry& r);
}

namespace {

constexpr int kPhotos = 1'000'000;
constexpr std::int64_t kPage = 200;
constexpr std::int64_t kDeepPage = 4000;
// The page the request-path comparison reads deep in the library.
constexpr std::int64_t kHostDeepPage = 2000;

struct Library {
  std::filesystem::path dir;
  gd::db::DbHandle main;
  std::shared_ptr<gd::db::ReadPool> pool;
  q::PhotoCursor deep_cursor;    // position before the 4000th page
  q::PhotoCursor host_deep_cursor;  // position before the 2000th page
  q::PhotoCursor border_cursor;  // the last dated photo: the page runs into the undated tail
  std::int64_t deep_offset = 0;

  ~Library() {
    pool.reset();
    main.reset();
  }
};

// Bump when the rows below change: a cached library of another generator
// is built afresh.
constexpr const char* kGenerator = "queries-1m-v1";

void print_plan(gd::db::Connection& conn, const std::string& label, const q::SqlQuery& query) {
  auto st = conn.prepare("EXPLAIN QUERY PLAN " + query.sql);
  query.bind(st);
  std::cerr << "plan " << label << ":\n";
  while (st.step()) std::cerr << "    " << st.get_text(3) << "\n";
}

Library& library() {
  static std::unique_ptr<Library> lib = [] {
    auto l = std::make_unique<Library>();
    l->dir = std::filesystem::path(GD_BENCH_CACHE_DIR) / "queries-1m";
    const auto marker = l->dir / "generator";
    const bool cached = [&] {
      std::ifstream in(marker);
      std::string g;
      return std::getline(in, g) && g == kGenerator && std::filesystem::exists(l->dir / "library.db");
    }();
    if (!cached) {
      std::filesystem::remove_all(l->dir);
      std::filesystem::create_directories(l->dir);
    }
    l->main = gd::db::open_database(l->dir / "library.db");
    auto conn = l->main->lock();
    if (!cached) {
      // Capture times are a permutation of the ids (7919 is coprime to 10^6),
      // two photos per instant so ties occur; every 20th photo is undated,
      // 1 % hidden, 1 % trashed, 10 % favourites.
      conn->execute_batch(
          "INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('bench-lib', 'Bench', '/bench', 1);"
          "BEGIN;"
          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
          "INSERT INTO photos (uuid, library_id, path, filename, extension, size_bytes, orientation, captured_at,"
          " imported_at, favorite, hidden, deleted_at, is_video) "
          "SELECT 'b-' || i, 1, '/bench/' || i || '.jpg', 'IMG_' || i || '.jpg', 'jpg', 1000 + i, 0,"
          " CASE WHEN i % 20 = 0 THEN NULL ELSE"
          "  strftime('%Y-%m-%dT%H:%M:%S', 1262304000 + ((i * 7919) % 1000000) / 2 * 300, 'unixepoch') END,"
          " '2024-01-01 00:00:00', i % 10 = 0, i % 100 = 1,"
          " CASE WHEN i % 100 = 2 THEN '2024-02-01T00:00:00' END, i % 25 = 3 FROM c;"
          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
          "INSERT INTO photos_fts (rowid, filename, camera, tags, album_names) "
          "SELECT i, 'IMG_' || i || '.jpg',"
          " CASE i % 3 WHEN 0 THEN 'Canon EOS' WHEN 1 THEN 'Nikon Z6' ELSE 'Sony A7' END,"
          " CASE i % 10 WHEN 0 THEN 'beach sunset' WHEN 1 THEN 'family dog' WHEN 2 THEN 'city night'"
          "  WHEN 3 THEN 'mountain snow' WHEN 4 THEN 'forest' WHEN 5 THEN 'food' WHEN 6 THEN 'car street'"
          "  WHEN 7 THEN 'flowers garden' WHEN 8 THEN 'portrait' ELSE 'document' END,"
          " CASE WHEN i % 50 = 0 THEN 'Holiday 2019' ELSE '' END FROM c;"
          "COMMIT;"
          "PRAGMA wal_checkpoint(TRUNCATE);");
      std::ofstream(marker) << kGenerator << "\n";
    }

    l->deep_offset = (kDeepPage - 1) * kPage;
    auto pos = conn->prepare(
        "SELECT captured_at, id FROM photos p INDEXED BY idx_photos_captured_id "
        "WHERE deleted_at IS NULL AND hidden = 0 ORDER BY captured_at DESC NULLS LAST, id DESC LIMIT 1 OFFSET ?1");
    pos.bind(1, l->deep_offset - 1);
    if (!pos.step()) std::abort();
    l->deep_cursor = {pos.opt_text(0), pos.get_i64(1)};
    pos.reset();
    pos.bind(1, (kHostDeepPage - 1) * kPage - 1);
    if (!pos.step()) std::abort();
    l->host_deep_cursor = {pos.opt_text(0), pos.get_i64(1)};
    auto border = conn->prepare(
        "SELECT captured_at, id FROM photos p INDEXED BY idx_photos_captured_id "
        "WHERE deleted_at IS NULL AND hidden = 0 AND captured_at IS NOT NULL "
        "ORDER BY captured_at ASC, id ASC LIMIT 1 OFFSET 100");
    if (!border.step()) std::abort();
    l->border_cursor = {border.opt_text(0), border.get_i64(1)};

    q::PhotoFilter none;
    print_plan(*conn, "first page", q::photo_page_sql(none, std::nullopt, kPage)[0]);
    auto deep = q::photo_page_sql(none, l->deep_cursor, kPage);
    print_plan(*conn, "page after a dated cursor", deep[0]);
    print_plan(*conn, "undated tail", deep[1]);
    print_plan(*conn, "library page", q::photo_page_sql({.library_id = 1}, l->deep_cursor, kPage)[0]);
    q::PhotoFilter fav{.favorite = true};
    print_plan(*conn, "count favourites (without the index hint)", q::build_photo_filter_sql(fav, true));
    conn.unlock();
    l->pool = gd::db::build_read_pool(l->dir / "library.db");
    return l;
  }();
  return *lib;
}

void BM_PageFirst(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto page = q::query_photos_page(*lib.pool, {}, std::nullopt, kPage);
    if (page.items.size() != kPage) state.SkipWithError("short first page");
    benchmark::DoNotOptimize(page);
  }
}

void BM_PageDeep4000(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto page = q::query_photos_page(*lib.pool, {}, lib.deep_cursor, kPage);
    if (page.items.size() != kPage) state.SkipWithError("short deep page");
    benchmark::DoNotOptimize(page);
  }
}

void BM_PageIntoUndatedTail(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto page = q::query_photos_page(*lib.pool, {}, lib.border_cursor, kPage);
    if (page.items.size() != kPage) state.SkipWithError("short border page");
    benchmark::DoNotOptimize(page);
  }
}

// The same 4000th page read with OFFSET on the same index: the cost keyset
// paging avoids.
void BM_PageDeep4000ByOffset(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto c = lib.pool->get();
    auto st = c->prepare_cached(
        "SELECT p.* FROM photos p INDEXED BY idx_photos_captured_id WHERE 1=1 AND p.deleted_at IS NULL"
        " AND p.hidden = 0 ORDER BY p.captured_at DESC NULLS LAST, p.id DESC LIMIT ?1 OFFSET ?2");
    st->bind_all(kPage, lib.deep_offset);
    std::vector<q::PhotoMini> out;
    q::PhotoColumns cols(*st);
    while (st->step()) out.push_back(q::map_photo_mini_row(*st, cols));
    if (out.size() != kPage) state.SkipWithError("short offset page");
    benchmark::DoNotOptimize(out);
  }
}

void BM_SearchFtsCommonWord(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto conn = lib.main->lock();
    auto found = q::search_fts(*conn, "beach", 200);
    if (found.size() != 200) state.SkipWithError("short search");
    benchmark::DoNotOptimize(found);
  }
}

void BM_SearchFtsRarerWord(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto conn = lib.main->lock();
    auto found = q::search_fts(*conn, "holiday", 200);
    if (found.size() != 200) state.SkipWithError("short search");
    benchmark::DoNotOptimize(found);
  }
}

// The engine's own floor for the common word: ranking the index alone,
// without the join to photos or any mapping.
void BM_FtsRankFloorCommonWord(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto conn = lib.main->lock();
    auto st = conn->prepare_cached("SELECT rowid FROM photos_fts WHERE photos_fts MATCH ?1 ORDER BY rank LIMIT 200");
    st->bind(1, "beach*");
    std::int64_t n = 0;
    while (st->step()) ++n;
    benchmark::DoNotOptimize(n);
  }
}

// The statement search_fts ran before it ranked ids first: every column of
// every match (and its file's lock) is built before the sort keeps 200.
void BM_SearchFtsWholeRowsBefore(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto conn = lib.main->lock();
    auto st = conn->prepare_cached(
        "SELECT " + q::photo_select_sql("p") + " FROM photos p JOIN photos_fts f ON f.rowid = p.id "
        "WHERE photos_fts MATCH ?1 AND p.deleted_at IS NULL AND p.hidden = 0 ORDER BY rank LIMIT ?2");
    st->bind(1, "beach*");
    st->bind(2, std::int64_t{200});
    std::vector<q::Photo> found;
    q::PhotoColumns cols(*st);
    while (st->step()) found.push_back(q::map_photo_row(*st, cols));
    if (found.size() != 200) state.SkipWithError("short search");
    benchmark::DoNotOptimize(found);
  }
}

// The bare sqlite3 C API: `sql` prepared once on the same connection, the
// common word bound, every column of every row read.

// Steps `st` to its end, reading every column of every row as the product's
// reader does; the row count and a sum that keeps the reads alive.
std::pair<std::int64_t, std::int64_t> drain_rows(sqlite3_stmt* st) {
  std::int64_t rows = 0, sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    const int cols = sqlite3_column_count(st);
    for (int c = 0; c < cols; ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
        sum += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) ? 1 : 0);
      } else {
        sum += sqlite3_column_int64(st, c);
      }
    }
  }
  return {rows, sum};
}

void bare_fts(benchmark::State& state, const char* sql) {
  auto& lib = library();
  auto conn = lib.main->lock();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn->raw(), sql, -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, "beach*", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, 200);
    const auto [rows, sum] = drain_rows(st);
    if (rows != 200) state.SkipWithError("short bare search");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
}

// The FTS5 query as the sqlite3 shell runs it: whole rows, ranked.
void BM_FtsBareWholeRowsCommonWord(benchmark::State& state) {
  bare_fts(state,
           "SELECT p.* FROM photos p JOIN photos_fts f ON f.rowid = p.id WHERE photos_fts MATCH ?1 "
           "AND p.deleted_at IS NULL AND p.hidden = 0 ORDER BY rank LIMIT ?2");
}

// The same answer ranked on ids first, then the rows read.
void BM_FtsBareRankedIdsCommonWord(benchmark::State& state) {
  bare_fts(state,
           "SELECT p.* FROM (SELECT f.rowid AS id, f.rank AS r FROM photos_fts f JOIN photos v ON v.id = f.rowid "
           "WHERE photos_fts MATCH ?1 AND v.deleted_at IS NULL AND v.hidden = 0 ORDER BY f.rank LIMIT ?2) m "
           "JOIN photos p ON p.id = m.id ORDER BY m.r, m.id");
}

void BM_CountCaptureYear(benchmark::State& state) {
  auto& lib = library();
  q::PhotoFilter f{.captured_from = "2014-01-01", .captured_to = "2014-12-31T23:59:59"};
  for (auto _ : state) benchmark::DoNotOptimize(q::count_photos(*lib.pool, f));
}

void BM_CountFavourites(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(q::count_photos(*lib.pool, {.favorite = true}));
}

void BM_CountVisible(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(q::count_photos(*lib.pool, {}));
}

// A page request through the stdio host's whole path: the request line is
// parsed, dispatched to the registered command, the page read from the read
// pool and the reply line written (to /dev/null).
struct Host {
  std::shared_ptr<gd::AppState> state = std::make_shared<gd::AppState>();
  gd::core::NullEventSink events;
  gd::commands::Registry registry;
  std::unique_ptr<gd::commands::Dispatcher> dispatcher;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  gd::shell::LineWriter out{devnull};

  explicit Host(Library& lib) {
    state->db = lib.main;
    state->read_pool = lib.pool;
    gd::commands::register_photos_commands(registry);
    dispatcher = std::make_unique<gd::commands::Dispatcher>(state, events, registry,
                                                           [](std::function<void()> t) { t(); });
  }
  ~Host() { ::close(devnull); }
};

std::string page_request(const std::optional<q::PhotoCursor>& cursor) {
  gd::Json args = {{"filter", gd::Json::object()}, {"pageSize", kPage}};
  if (cursor) args["cursor"] = q::photo_cursor_json(*cursor);
  return gd::dump_json(gd::Json{{"id", 7}, {"cmd", "query_photos_page"}, {"args", args}});
}

// The floor: the sqlite3 C API stepping the page's statement and reading
// every column of every row.
void step_every_column(gd::db::Connection& conn, const q::SqlQuery& query, benchmark::State& state) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.raw(), query.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError("prepare failed");
    return;
  }
  for (auto _ : state) {
    sqlite3_reset(st);
    for (std::size_t i = 0; i < query.values.size(); ++i) {
      const auto& v = query.values[i];
      const int n = static_cast<int>(i + 1);
      if (const auto* x = std::get_if<std::int64_t>(&v)) sqlite3_bind_int64(st, n, *x);
      else if (const auto* t = std::get_if<std::string>(&v)) sqlite3_bind_text(st, n, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, n);
    }
    const auto [rows, sum] = drain_rows(st);
    if (rows != kPage) state.SkipWithError("short floor page");
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(st);
}

void BM_HostPageFirst(benchmark::State& state) {
  auto& lib = library();
  Host host(lib);
  const std::string line = page_request(std::nullopt);
  for (auto _ : state) gd::shell::handle_request_line(line, *host.dispatcher, host.out);
}

void BM_HostPageDeep2000(benchmark::State& state) {
  auto& lib = library();
  Host host(lib);
  const std::string line = page_request(lib.host_deep_cursor);
  for (auto _ : state) gd::shell::handle_request_line(line, *host.dispatcher, host.out);
}

void BM_FloorPageFirst(benchmark::State& state) {
  auto& lib = library();
  auto conn = lib.pool->get();
  step_every_column(conn.get(), q::photo_page_sql({}, std::nullopt, kPage)[0], state);
}

void BM_FloorPageDeep2000(benchmark::State& state) {
  auto& lib = library();
  auto conn = lib.pool->get();
  step_every_column(conn.get(), q::photo_page_sql({}, lib.host_deep_cursor, kPage)[0], state);
}

#define GD_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
GD_BENCH(BM_PageFirst);
GD_BENCH(BM_PageDeep4000);
GD_BENCH(BM_PageIntoUndatedTail);
GD_BENCH(BM_PageDeep4000ByOffset);
GD_BENCH(BM_SearchFtsCommonWord);
GD_BENCH(BM_SearchFtsRarerWord);
GD_BENCH(BM_FtsRankFloorCommonWord);
GD_BENCH(BM_SearchFtsWholeRowsBefore);
GD_BENCH(BM_FtsBareWholeRowsCommonWord);
GD_BENCH(BM_FtsBareRankedIdsCommonWord);
GD_BENCH(BM_CountCaptureYear);
GD_BENCH(BM_CountFavourites);
GD_BENCH(BM_CountVisible);
GD_BENCH(BM_HostPageFirst);
GD_BENCH(BM_FloorPageFirst);
GD_BENCH(BM_HostPageDeep2000);
GD_BENCH(BM_FloorPageDeep2000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    library();
  } catch (const gd::AppError& e) {
    std::cerr << "building the bench library failed: " << e.printed() << "\n";
    return 1;
  }
  gd::bench::RatioReporter reporter({{"BM_PageDeep4000", "BM_PageFirst"},
                                     {"BM_PageIntoUndatedTail", "BM_PageFirst"},
                                     {"BM_PageDeep4000ByOffset", "BM_PageFirst"},
                                     {"BM_SearchFtsCommonWord", "BM_FtsRankFloorCommonWord"},
                                     {"BM_SearchFtsCommonWord", "BM_FtsBareWholeRowsCommonWord"},
                                     {"BM_SearchFtsCommonWord", "BM_FtsBareRankedIdsCommonWord"},
                                     {"BM_SearchFtsWholeRowsBefore", "BM_FtsBareWholeRowsCommonWord"},
                                     {"BM_HostPageFirst", "BM_FloorPageFirst"},
                                     {"BM_HostPageDeep2000", "BM_FloorPageDeep2000"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
