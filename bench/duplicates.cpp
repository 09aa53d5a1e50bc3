// The duplicate search over libraries of perceptual hashes, compared in the
// same run with its floor: the two candidate queries of the search, every
// row read into a photo record, and no grouping at all.
//
// Library "mixed": random hashes; 5 % in clusters of 2 to 5 near copies at 1
// to 6 flipped bits; 3,000 photos that share one band value and differ
// elsewhere. Library "one-hash": the same, with 20,000 photos sharing one
// whole hash (black frames, screenshots). GD_BENCH_DUP_PHOTOS sets the
// library size (default 100,000) for reduced runs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "core/error.h"
#include "db/connection.h"
#include "duplicates/duplicates.h"
#include "import/hashing.h"
#include "queries/photo.h"
#include "ratio.h"
#include "util/base64.h"

namespace gd = glimmerdeck;

namespace {

// Sizes of 100 or less fall back to the default, as does text that atoi reads as 0: "50" gives
// 100,000 photos, while "5000" gives 5,000.
int library_size() {
  const char* env = std::getenv("GD_BENCH_DUP_PHOTOS");
  int n = env ? std::atoi(env) : 100'000;
  return n > 100 ? n : 100'000;
}

struct Library {
  std::filesystem::path dir;
  gd::db::DbHandle main;
  // The database handle is dropped before its directory is deleted. The error_code overload keeps
  // a failed removal from throwing out of the destructor.
  ~Library() {
    main.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

using Hash = std::array<std::uint8_t, 32>;

// Hashes are laid down in order: the identical ones, 3,000 with a shared band, the clusters, then
// random ones up to the requested size. With 100,000 photos and no identical hashes that is 3,000,
// about 5,000 and about 92,000. Only afterwards are they shuffled and written as rows.
std::unique_ptr<Library> build(int photos, int one_hash_count) {
  auto l = std::make_unique<Library>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "gd-bench-duplicates-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string itself, which is why a writable copy of the path
  // is needed.
  if (!mkdtemp(tmpl.data())) std::abort();
  l->dir = tmpl;
  l->main = gd::db::open_database(l->dir / "library.db");
  auto conn = l->main->lock();
  conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('bench', 'Bench', '/bench')");

  // The fixed seed gives every run the same library, so timings from separate runs can be
  // compared.
  std::mt19937_64 rng(42);
  auto random_hash = [&] {
    Hash h;
    for (auto& b : h) b = static_cast<std::uint8_t>(rng());
    return h;
  };
  std::vector<Hash> hashes;
  hashes.reserve(static_cast<std::size_t>(photos));
  const Hash black = random_hash();
  for (int i = 0; i < one_hash_count; ++i) hashes.push_back(black);
  const Hash band_base = random_hash();
  for (int i = 0; i < 3000; ++i) {
    Hash h = random_hash();
    // The first 4 of the 32 bytes are overwritten with the common value; the other 28 stay random.
    std::copy(band_base.begin(), band_base.begin() + 4, h.begin());
    hashes.push_back(h);
  }
  const int clustered = photos / 20;
  // The size is tested only between clusters, so the last one may pass the target by up to four
  // hashes; the random fill below simply starts from there.
  while (static_cast<int>(hashes.size()) < one_hash_count + 3000 + clustered) {
    Hash base = random_hash();
    const int copies = 2 + static_cast<int>(rng() % 4);
    hashes.push_back(base);
    for (int k = 1; k < copies; ++k) {
      Hash h = base;
      // Draws 1 to 6 flips. The same bit can be drawn twice and flip back, so a copy may differ
      // from its base in fewer bits than were drawn.
      const int flips = 1 + static_cast<int>(rng() % 6);
      for (int f = 0; f < flips; ++f) {
        int bit = static_cast<int>(rng() % 256);
        // Bits count from the high end of each byte: bit 10 is in byte 1, with mask 0x80 >> 2 =
        // 0x20.
        h[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
      }
      hashes.push_back(h);
    }
  }
  while (static_cast<int>(hashes.size()) < photos) hashes.push_back(random_hash());
  // Cuts off the surplus when the fixed parts exceed a small library: at 2,000 photos, the 3,000
  // shared-band hashes alone are already too many.
  hashes.resize(static_cast<std::size_t>(photos));
  // Without the shuffle, similar hashes would sit in neighbouring rows, an order that real
  // libraries need not have.
  std::shuffle(hashes.begin(), hashes.end(), rng);

  // A single transaction for all rows spares a commit per photo.
  gd::db::Transaction tx(*conn);
  auto st = conn->prepare(
      "INSERT INTO photos (uuid, library_id, path, filename, extension, size_bytes, sha256, phash, width, height,"
      " captured_at) VALUES (?1, 1, ?2, ?3, 'jpg', ?4, ?5, ?6, 4000, 3000, ?7)");
  for (int i = 0; i < photos; ++i) {
    // Each photo gets its own random digest, so matches are expected from phash and not from equal
    // sha256 values.
    Hash sha = random_hash();
    st.reset();
    st.bind_all(fmt::format("b-{}", i), fmt::format("/bench/{}.jpg", i), fmt::format("IMG_{}.jpg", i),
                std::int64_t{1'000'000 + i}, gd::util::base64_encode(sha.data(), sha.size()),
                gd::util::base64_encode(hashes[static_cast<std::size_t>(i)].data(), 32),
                fmt::format("2024-01-01T00:{:02}:{:02}", (i / 60) % 60, i % 60));
    st.exec();
  }
  tx.commit();
  return l;
}

Library& mixed() {
  static auto lib = build(library_size(), 0);
  return *lib;
}
Library& one_hash() {
  static auto lib = build(library_size(), 20'000 * library_size() / 100'000);
  return *lib;
}

// Takes the connection lock inside the timed loop, as run_floor does, so both sides of the ratio
// carry that cost. The group count from the last iteration is published as a counter, which shows
// whether the search found anything.
void run_search(benchmark::State& state, Library& lib) {
  std::size_t groups = 0;
  for (auto _ : state) {
    auto conn = lib.main->lock();
    groups = gd::duplicates::find_duplicates(*conn, 8).size();
    benchmark::DoNotOptimize(groups);
  }
  state.counters["groups"] = static_cast<double>(groups);
}

// The two candidate queries, every row mapped, nothing grouped.
void run_floor(benchmark::State& state, Library& lib) {
  for (auto _ : state) {
    auto conn = lib.main->lock();
    std::size_t rows = 0;
    {
      // The inner scope ends this statement's use before the second query is prepared.
      auto st = conn->prepare_cached(
          "SELECT sha256 FROM photos WHERE sha256 IS NOT NULL AND deleted_at IS NULL AND is_virtual = 0"
          " GROUP BY sha256 HAVING COUNT(*) > 1");
      while (st->step()) ++rows;
    }
    auto st = conn->prepare_cached("SELECT * FROM photos WHERE phash IS NOT NULL AND deleted_at IS NULL AND is_virtual = 0");
    gd::queries::PhotoColumns cols(*st);
    std::vector<gd::queries::Photo> photos;
    while (st->step()) photos.push_back(gd::queries::map_photo_row(*st, cols));
    // Handing the buffer to DoNotOptimize keeps the compiler from dropping the mapped rows as
    // unused.
    benchmark::DoNotOptimize(photos.data());
    benchmark::DoNotOptimize(rows);
  }
}

void BM_FindDuplicatesMixed(benchmark::State& s) { run_search(s, mixed()); }
void BM_FloorMixed(benchmark::State& s) { run_floor(s, mixed()); }
void BM_FindDuplicatesOneHash(benchmark::State& s) { run_search(s, one_hash()); }
void BM_FloorOneHash(benchmark::State& s) { run_floor(s, one_hash()); }

// Five repetitions are run, and only their aggregates, such as mean and median, are reported.
#define GD_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
GD_BENCH(BM_FloorMixed);
GD_BENCH(BM_FindDuplicatesMixed);
GD_BENCH(BM_FloorOneHash);
GD_BENCH(BM_FindDuplicatesOneHash);

}  // namespace

// Both libraries are built here, before any benchmark starts, so building never falls into a timed
// loop and an AppError ends the program with status 1.
int main(int argc, char** argv) {
  try {
    mixed();
    one_hash();
  } catch (const gd::AppError& e) {
    std::cerr << "building the bench libraries failed: " << e.printed() << "\n";
    return 1;
  }
  std::cout << "photos per library: " << library_size() << ", cores: " << std::thread::hardware_concurrency() << "\n";
  return gd::bench::run_with_ratios(argc, argv,
                                    {{"BM_FindDuplicatesMixed", "BM_FloorMixed"},
                                     {"BM_FindDuplicatesOneHash", "BM_FloorOneHash"}});
}
