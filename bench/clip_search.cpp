// The semantic index and the vector side of a semantic query over N
// normalised 512-float vectors in clip_embeddings (GD_BENCH_CLIP_VECTORS,
// default 1,000,000; run it at 100,000 and 1,000,000), each against a floor
// in the same run:
//   BM_IndexSearch      clip_index_search, k = 100 (what a search of 50 asks
//                       for), against
//   BM_HnswSearch       hnswlib's own searchKnn, same k, same ef, over the
//                       same vectors (the graph the build floor made, kept:
//                       about 2 GB more at 1,000,000 vectors), and
//   BM_ExactScanBlas    the exact answer, reported apart: one cblas_sgemv over
//                       every vector on all cores (memory bandwidth: 2 GB read
//                       per query at 1,000,000) and the top 100 of the scores.
//   BM_TokenizerCached  the query's tokenizer step (load_tokenizer of an
//                       unchanged file, then encode), against
//   BM_TokenizerParse   reading and parsing that file for every query, with a
//                       tokenizer of real CLIP size (49,408 ids, 48,894 merges).
//   BM_SemanticQuery    a whole semantic query but for the text model's run
//                       (no CLIP text model ships with the tests): the keyword
//                       side of ai_semantic_search ("beach", k 50, through
//                       the trigram indexes) and the index search for its
//                       vector, against
//   BM_SemanticQueryPeer the bare keyword queries below plus BM_HnswSearch's
//                       search (and against BM_ExactScanBlas, reported apart).
//   BM_KeywordSide      that keyword side alone, against
//   BM_KeywordSideBareFts each source's trigram FTS5 query for each expanded
//                       term, prepared once and stepped through the bare
//                       sqlite3 C API, and
//   BM_KeywordSideScan  the same matches by scanning the tables (apart).
// The library's photos carry keyword text as a real one does: two object
// labels each, recognised text on one in ten, tags on one in five and a
// named person's face on one in twenty.
// Printed before the table: the start-up build (build_clip_index on its own
// thread through the read pool, as the program starts it), each part against
// its floor on the same vectors in the same run:
//   table read     the snapshot read and decode, against the bare sqlite3 C
//                  API stepping the same SELECT (same PRAGMAs) and copying
//                  every blob's floats into one buffer;
//   graph          against hnswlib's own build (its inner-product space,
//                  M 16, ef_construction 200, the vectors added from as many
//                  threads as our pool runs, as its add_items does).
// Meanwhile a second thread runs a settings read on the main connection
// every millisecond, as a command would: the longest of those waits is the
// longest any command waited during the build (target: under 100 ms).
// Counter recall_at_100: the index against the exact answer (reported only:
// the search breadth is fixed, never tuned here). The text model's run is
// not measured here (no CLIP text model ships with the tests).
//
// Vectors: about 1,000 cluster centres; each cluster's noise lies in its own
// 8-dimensional subspace, so near neighbours are well defined and recall
// means something.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <tbb/task_arena.h>

// As in the index itself: sanitized builds leave out hnswlib's SSE code.
#if defined(__SANITIZE_ADDRESS__) && !defined(NO_MANUAL_VECTORIZATION)
#define NO_MANUAL_VECTORIZATION
#endif
// hnswlib's header defines a few functions and globals outside any inline
// or static; the index's own file includes it too, so this copy gets names
// of its own.
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#define AVX512Capable gd_floor_AVX512Capable
#define AVXCapable gd_floor_AVXCapable
#define cpuid gd_floor_cpuid
#define xgetbv gd_floor_xgetbv
#define L2SqrSIMD16Ext gd_floor_L2SqrSIMD16Ext
#define L2SqrSIMD4Ext gd_floor_L2SqrSIMD4Ext
#define L2SqrSIMD16ExtResiduals gd_floor_L2SqrSIMD16ExtResiduals
#define L2SqrSIMD4ExtResiduals gd_floor_L2SqrSIMD4ExtResiduals
#define InnerProductSIMD16Ext gd_floor_InnerProductSIMD16Ext
#define InnerProductSIMD4Ext gd_floor_InnerProductSIMD4Ext
#define InnerProductDistanceSIMD16Ext gd_floor_InnerProductDistanceSIMD16Ext
#define InnerProductDistanceSIMD4Ext gd_floor_InnerProductDistanceSIMD4Ext
#include <hnswlib/hnswlib.h>

#include "ai/clip/index.h"
#include "ai/clip/tokenizer.h"
#include "ai/search/keywords.h"
#include "ai/search/semantic.h"
#include "core/error.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "db/read_pool.h"
#include "ratio.h"
#include "util/file_bytes.h"

namespace {

using namespace glimmerdeck;
namespace fs = std::filesystem;

constexpr std::size_t kDim = 512;
constexpr std::size_t kSubspace = 8;
constexpr std::size_t kK = 100;
constexpr std::size_t kQueries = 20;

std::size_t vector_count() {
  const char* env = std::getenv("GD_BENCH_CLIP_VECTORS");
  return env ? std::max<std::size_t>(1000, std::strtoull(env, nullptr, 10)) : 1000000;
}

void normalise(float* v) {
  float s = 0;
  for (std::size_t i = 0; i < kDim; ++i) s += v[i] * v[i];
  s = std::sqrt(s);
  for (std::size_t i = 0; i < kDim; ++i) v[i] /= s;
}

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Floors {
  double read_seconds = 0;   // sqlite3 step + blob copy into one float buffer
  double graph_seconds = 0;  // hnswlib's own build over those floats
  std::size_t threads = 0;
};

struct Corpus {
  // hnswlib's own index over the same vectors, built by the graph floor and
  // kept as the search peer (searched at the index's ef).
  std::unique_ptr<hnswlib::InnerProductSpace> peer_space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> peer;
  fs::path dir;
  db::DbHandle db;
  std::shared_ptr<db::ReadPool> pool;
  std::vector<float> vectors;  // n × kDim, normalised
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> peer_rows;  // photo id of each peer label
  std::vector<std::vector<float>> queries;
  double build_seconds = 0;
  ai::ClipBuildReport build;
  double longest_wait_seconds = 0;
  std::size_t commands_during_build = 0;
  Floors floors;
  double recall = 0;

  Corpus() {
    const std::size_t n = vector_count();
    const std::size_t clusters = std::max<std::size_t>(1, std::min<std::size_t>(1000, n / 100));
    std::mt19937 rng(42);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> centres(clusters * kDim), bases(clusters * kSubspace * kDim);
    for (auto& x : centres) x = gauss(rng);
    for (std::size_t c = 0; c < clusters; ++c) normalise(&centres[c * kDim]);
    for (auto& x : bases) x = gauss(rng) / std::sqrt(static_cast<float>(kDim));
    auto sample = [&](std::size_t c, float* out) {
      for (std::size_t i = 0; i < kDim; ++i) out[i] = centres[c * kDim + i];
      for (std::size_t j = 0; j < kSubspace; ++j) {
        const float a = 0.3f * gauss(rng);
        const float* b = &bases[(c * kSubspace + j) * kDim];
        for (std::size_t i = 0; i < kDim; ++i) out[i] += a * b[i];
      }
      normalise(out);
    };
    vectors.resize(n * kDim);
    for (std::size_t v = 0; v < n; ++v) sample(v % clusters, &vectors[v * kDim]);
    for (std::size_t q = 0; q < kQueries; ++q) {
      queries.emplace_back(kDim);
      sample((q * 37) % clusters, queries.back().data());
    }

    dir = fs::temp_directory_path() / ("gd-bench-clip-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = db::open_database(dir / "lib.db");
    {
      auto c = db->lock();
      c->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('l', 'L', '/p')");
      const std::int64_t lib = c->last_insert_rowid();
      db::Transaction tx(*c, db::Transaction::Mode::Immediate);
      auto photo = c->prepare("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)");
      for (std::size_t v = 0; v < n; ++v) {
        photo.reset();
        photo.bind_all("u" + std::to_string(v), lib, "/p/IMG_" + std::to_string(v) + ".jpg",
                       "IMG_" + std::to_string(v) + ".jpg");
        photo.exec();
        ids.push_back(c->last_insert_rowid());
      }
      add_keyword_text(*c, n);
      auto emb = c->prepare("INSERT INTO clip_embeddings (photo_id, embedding) VALUES (?1, ?2)");
      for (std::size_t v = 0; v < n; ++v) {
        const auto bytes = ai::encode_embedding(std::span<const float>(&vectors[v * kDim], kDim));
        emb.reset();
        emb.bind(1, ids[v]);
        emb.bind_blob(2, bytes.data(), bytes.size());
        emb.exec();
      }
      tx.commit();
    }
    pool = db::build_read_pool(dir / "lib.db");
    floors = measure_floors(peer_space, peer);
    startup_build();

    double found = 0;
    for (const auto& q : queries) {
      const auto best = exact(q);
      std::unordered_set<std::int64_t> truth(best.begin(), best.end());
      for (const auto& [id, s] : ai::clip_index_search(q, kK)) found += truth.count(id);
    }
    recall = found / static_cast<double>(kQueries * kK);
  }

  // Labels, text, tags and persons over photo ids 1..n, made by SQL.
  static void add_keyword_text(db::Connection& c, std::size_t n) {
    c.execute_batch(
        "CREATE TEMP TABLE words (id INTEGER PRIMARY KEY, w TEXT);"
        "INSERT INTO words (w) VALUES ('person'), ('bicycle'), ('car'), ('motorcycle'), ('bus'), ('train'),"
        " ('truck'), ('boat'), ('bench'), ('bird'), ('cat'), ('dog'), ('horse'), ('sheep'), ('cow'),"
        " ('backpack'), ('umbrella'), ('handbag'), ('suitcase'), ('frisbee'), ('skis'), ('kite'),"
        " ('surfboard'), ('bottle'), ('cup'), ('bowl'), ('banana'), ('apple'), ('pizza'), ('cake'),"
        " ('chair'), ('couch'), ('bed'), ('laptop'), ('phone'), ('book'), ('clock'), ('vase'),"
        " ('beach umbrella'), ('teddy bear');");
    const std::string n_text = std::to_string(n);
    c.execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n_text + ")\n"
        "INSERT INTO detections (photo_id, label, bbox, confidence, kind)\n"
        "SELECT i, (SELECT w FROM words WHERE words.id = 1 + i % 40), '[0]', 0.5 + (i % 50) / 100.0, 'object' FROM n\n"
        "UNION ALL SELECT i, (SELECT w FROM words WHERE words.id = 1 + (i * 7) % 40), '[1]', 0.6, 'object' FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 10 FROM n WHERE i + 10 <= " + n_text + ")\n"
        "INSERT INTO ocr_text (photo_id, text) SELECT i, 'Platform ' || i || ' exit to the ' ||\n"
        "  (SELECT w FROM words WHERE words.id = 1 + (i * 3) % 40) FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)\n"
        "INSERT INTO tags (name) SELECT 'trip ' || i FROM n;"
        "INSERT INTO tags (name) VALUES ('summer'), ('family'), ('sunset on the beach');"
        "WITH RECURSIVE n(i) AS (SELECT 5 UNION ALL SELECT i + 5 FROM n WHERE i + 5 <= " + n_text + ")\n"
        "INSERT INTO photo_tags (photo_id, tag_id) SELECT i, 1 + i % 53 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)\n"
        "INSERT INTO persons (uuid, name) SELECT 'p' || i, 'Person ' || i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 20 UNION ALL SELECT i + 20 FROM n WHERE i + 20 <= " + n_text + ")\n"
        "INSERT INTO faces (photo_id, bbox, confidence, person_id) SELECT i, '[0]', 0.9, 1 + i % 100 FROM n;"
        "DROP TABLE temp.words;");
  }

  ~Corpus() {
    db.reset();
    fs::remove_all(dir);
  }

  // The floors, one after the other, on the table as stored; the graph is
  // kept as the search peer, its vectors in stored order (label = row).
  Floors measure_floors(std::unique_ptr<hnswlib::InnerProductSpace>& space_out,
                        std::unique_ptr<hnswlib::HierarchicalNSW<float>>& peer_out) {
    Floors f;
    f.threads = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    std::vector<float> floats;
    std::vector<std::int64_t> rows;
    {
      const auto t0 = Clock::now();
      sqlite3* raw = nullptr;
      if (sqlite3_open_v2((dir / "lib.db").c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
          SQLITE_OK)
        throw AppError::db(sqlite3_errmsg(raw));
      sqlite3_exec(raw, db::kPragmaBatch, nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(raw, "SELECT photo_id, embedding FROM clip_embeddings", -1, &st, nullptr);
      floats.reserve(ids.size() * kDim);
      while (sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back(sqlite3_column_int64(st, 0));
        const auto* b = static_cast<const char*>(sqlite3_column_blob(st, 1));
        const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(st, 1)) / 4;
        const std::size_t at = floats.size();
        floats.resize(at + n);
        std::memcpy(floats.data() + at, b, n * 4);  // little-endian floats on this machine
      }
      sqlite3_finalize(st);
      sqlite3_close_v2(raw);
      f.read_seconds = seconds_since(t0);
    }
    {
      const std::size_t n = rows.size();
      space_out = std::make_unique<hnswlib::InnerProductSpace>(kDim);
      const auto t0 = Clock::now();
      peer_out = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_out.get(), n, ai::kClipIndexM,
                                                                  ai::kClipIndexEfConstruction);
      auto& h = *peer_out;
      h.addPoint(floats.data(), 0);
      std::atomic<std::size_t> next{1};
      std::vector<std::thread> workers;
      for (std::size_t t = 0; t < f.threads; ++t)
        workers.emplace_back([&] {
          for (std::size_t i; (i = next.fetch_add(1)) < n;) h.addPoint(floats.data() + i * kDim, i);
        });
      for (auto& w : workers) w.join();
      f.graph_seconds = seconds_since(t0);
      h.setEf(ai::kClipIndexEf);
      peer_rows = std::move(rows);
    }
    return f;
  }

  // The start-up thread's build, with a command's view of it: a second
  // thread keeps asking for the main connection and reading a setting, as
  // settings_get does, until the build is done.
  void startup_build() {
    ai::reset_clip_index_for_tests();
    std::atomic<bool> done{false};
    const auto t0 = Clock::now();
    std::thread builder([&] {
      build = ai::build_clip_index(*pool);
      done = true;
    });
    while (!done) {
      const auto t = Clock::now();
      {
        auto c = db->lock();
        auto st = c->prepare_cached("SELECT value FROM settings WHERE key = 'ai.models_dir'");
        benchmark::DoNotOptimize(st->step());
      }
      longest_wait_seconds = std::max(longest_wait_seconds, seconds_since(t));
      ++commands_during_build;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    builder.join();
    build_seconds = seconds_since(t0);
  }

  // The exact k nearest: all scores by one sgemv on every core, then the top k.
  std::vector<std::int64_t> exact(const std::vector<float>& q) const {
    const std::size_t n = ids.size();
    std::vector<float> scores(n);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(n), static_cast<int>(kDim), 1.0f, vectors.data(),
                static_cast<int>(kDim), q.data(), 1, 0.0f, scores.data(), 1);
    std::vector<std::uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    const std::size_t k = std::min(kK, n);
    auto better = [&](std::uint32_t a, std::uint32_t b) { return scores[a] > scores[b]; };
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(), better);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), better);
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back(ids[order[i]]);
    return out;
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_IndexSearch(benchmark::State& st) {
  auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(ai::clip_index_search(c.queries[i++ % kQueries], kK));
  st.counters["recall_at_100"] = c.recall;
  st.counters["vectors"] = static_cast<double>(c.ids.size());
}
BENCHMARK(BM_IndexSearch)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// The peer: hnswlib's own searchKnn for the same k at the same ef over the
// same vectors, its labels turned into photo ids, best first.
std::vector<std::pair<std::int64_t, float>> peer_search(const Corpus& c, const std::vector<float>& q) {
  auto heap = c.peer->searchKnn(q.data(), kK);
  std::vector<std::pair<std::int64_t, float>> out(heap.size());
  for (std::size_t i = heap.size(); i-- > 0; heap.pop()) {
    out[i] = {c.peer_rows[heap.top().second], 1.0f - heap.top().first};
  }
  return out;
}

void BM_HnswSearch(benchmark::State& st) {
  auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(peer_search(c, c.queries[i++ % kQueries]));
  st.counters["ef"] = static_cast<double>(ai::kClipIndexEf);
}
BENCHMARK(BM_HnswSearch)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_ExactScanBlas(benchmark::State& st) {
  auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(c.exact(c.queries[i++ % kQueries]));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(c.vectors.size() * sizeof(float)));
  st.SetLabel("openblas threads " + std::to_string(openblas_get_num_threads()));
}
BENCHMARK(BM_ExactScanBlas)->Unit(benchmark::kMillisecond)->Repetitions(5);

// A tokenizer file of real CLIP size: the test fixture's normaliser,
// pre-tokeniser, post-processor and special tokens, with the vocabulary and
// merges grown to 49,408 ids and 48,894 merges of made-up letter strings.
const fs::path& big_tokenizer() {
  static const fs::path path = [] {
    std::ifstream in(std::string(GD_SOURCE_DIR) + "/tests/fixtures/ai/clip_tokenizer.json");
    nlohmann::json t = nlohmann::json::parse(in);
    auto& vocab = t["model"]["vocab"];
    auto& merges = t["model"]["merges"];
    std::vector<std::string> plain;
    std::uint32_t next = 0;
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      next = std::max(next, it.value().get<std::uint32_t>() + 1);
      const std::string k = it.key();
      if (k.find('<') == std::string::npos && !k.empty()) plain.push_back(k);
    }
    std::mt19937 rng(7);
    while (merges.size() < 48894) {
      const std::string a = plain[rng() % plain.size()];
      const std::string b = plain[rng() % plain.size()];
      const std::string merged = a + b;
      if (merged.size() > 12 || vocab.contains(merged)) continue;
      vocab[merged] = next++;
      plain.push_back(merged);
      merges.push_back(a + " " + b);
    }
    while (next < 49408) vocab["zz" + std::to_string(next)] = next, ++next;
    const fs::path p = fs::temp_directory_path() / ("gd-bench-tokenizer-" + std::to_string(::getpid()) + ".json");
    std::ofstream(p) << t.dump();
    return p;
  }();
  return path;
}

const char* kQuery = "a photo of the beach at sunset with two dogs";

void BM_TokenizerCached(benchmark::State& st) {
  const auto& path = big_tokenizer();
  for (auto _ : st) benchmark::DoNotOptimize(ai::clip::load_tokenizer(path)->encode(kQuery, true));
}
BENCHMARK(BM_TokenizerCached)->Unit(benchmark::kMicrosecond);

void BM_TokenizerParse(benchmark::State& st) {
  const auto& path = big_tokenizer();
  for (auto _ : st) {
    const auto bytes = util::read_whole_file(path);
    const std::string text(bytes.begin(), bytes.end());
    benchmark::DoNotOptimize(ai::clip::parse_tokenizer(text)->encode(kQuery, true));
  }
}
BENCHMARK(BM_TokenizerParse)->Unit(benchmark::kMillisecond);

constexpr const char* kKeywordQuery = "beach";

void BM_SemanticQuery(benchmark::State& st) {
  auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(ai::semantic_search(*c.db, kKeywordQuery, 50));
    benchmark::DoNotOptimize(ai::clip_index_search(c.queries[i++ % kQueries], 100));
  }
}
BENCHMARK(BM_SemanticQuery)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_KeywordSide(benchmark::State& st) {
  auto& c = corpus();
  for (auto _ : st) benchmark::DoNotOptimize(ai::semantic_search(*c.db, kKeywordQuery, 50));
}
BENCHMARK(BM_KeywordSide)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The keyword side's floor: for every expanded term, each source's trigram
// query (FTS5 MATCH of the term as a phrase, the LIKE that keeps exact
// substrings, 200 rows) prepared once and stepped through the bare sqlite3
// C API on the same connection, every photo id read.
constexpr const char* kBareKeywordSql[] = {
    "SELECT DISTINCT photo_id, MAX(confidence) FROM detections WHERE id IN (SELECT rowid FROM detections_trgm "
    "WHERE detections_trgm MATCH ?3) AND LOWER(label) LIKE ?1 GROUP BY photo_id LIMIT ?2",
    "SELECT DISTINCT photo_id FROM ocr_text WHERE id IN (SELECT rowid FROM ocr_text_trgm WHERE ocr_text_trgm "
    "MATCH ?3) AND LOWER(text) LIKE ?1 ORDER BY photo_id LIMIT ?2",
    "SELECT DISTINCT pt.photo_id FROM photo_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.id IN (SELECT rowid "
    "FROM tags_trgm WHERE tags_trgm MATCH ?3) AND LOWER(t.name) LIKE ?1 ORDER BY pt.photo_id LIMIT ?2",
    "SELECT id FROM photos WHERE id IN (SELECT rowid FROM photos_trgm WHERE photos_trgm MATCH ?3) AND deleted_at "
    "IS NULL AND (LOWER(COALESCE(caption,'')) LIKE ?1 OR LOWER(COALESCE(title,'')) LIKE ?1 OR LOWER(filename) "
    "LIKE ?1) ORDER BY id LIMIT ?2",
    "SELECT DISTINCT f.photo_id FROM faces f JOIN persons p ON p.id = f.person_id WHERE p.id IN (SELECT rowid "
    "FROM persons_trgm WHERE persons_trgm MATCH ?3) AND p.name IS NOT NULL AND LOWER(p.name) LIKE ?1 "
    "ORDER BY f.photo_id LIMIT ?2",
};

// Those statements prepared once on the corpus' main connection.
class BareKeywordQueries {
 public:
  explicit BareKeywordQueries(db::Connection& conn) {
    for (const char* sql : kBareKeywordSql) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(conn.raw(), sql, -1, &s, nullptr) != SQLITE_OK) throw AppError::db(sqlite3_errmsg(conn.raw()));
      stmts_.push_back(s);
    }
  }
  ~BareKeywordQueries() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
  }
  // One query's keyword side; answers a value of the ids read.
  std::int64_t run(const char* query) {
    std::int64_t found = 0;
    for (const auto& term : ai::expand_query_terms(query)) {
      const std::string pattern = "%" + term + "%", phrase = "\"" + term + "\"";
      for (sqlite3_stmt* s : stmts_) {
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, 200);
        sqlite3_bind_text(s, 3, phrase.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(s) == SQLITE_ROW) found += sqlite3_column_int64(s, 0);
      }
    }
    return found;
  }

 private:
  std::vector<sqlite3_stmt*> stmts_;
};

void BM_KeywordSideBareFts(benchmark::State& st) {
  auto& c = corpus();
  auto conn = c.db->lock();
  BareKeywordQueries bare(*conn);
  for (auto _ : st) benchmark::DoNotOptimize(bare.run(kKeywordQuery));
}
BENCHMARK(BM_KeywordSideBareFts)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The whole query's peer: the bare keyword queries, then hnswlib's own
// search for the vector (k 100, as the semantic query asks the index).
void BM_SemanticQueryPeer(benchmark::State& st) {
  auto& c = corpus();
  auto conn = c.db->lock();
  BareKeywordQueries bare(*conn);
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(bare.run(kKeywordQuery));
    benchmark::DoNotOptimize(peer_search(c, c.queries[i++ % kQueries]));
  }
}
BENCHMARK(BM_SemanticQueryPeer)->Unit(benchmark::kMillisecond)->Repetitions(5);

// The keyword side's matches by scanning every table, as before the indexes.
void BM_KeywordSideScan(benchmark::State& st) {
  auto& c = corpus();
  for (auto _ : st) {
    auto conn = c.db->lock();
    for (const auto& t : ai::expand_query_terms(kKeywordQuery))
      benchmark::DoNotOptimize(ai::keyword_matches(*conn, t, 200, ai::KeywordLookup::Scan));
  }
}
BENCHMARK(BM_KeywordSideScan)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto& c = corpus();
    const auto& f = c.floors;
    std::cout << "startup build of " << c.build.vectors << " vectors on " << f.threads << " threads: "
              << c.build_seconds << " s, against the floors " << c.build_seconds / (f.read_seconds + f.graph_seconds)
              << "x\n"
              << "  table read " << c.build.read_seconds << " s, floor (sqlite3 step and copy) " << f.read_seconds
              << " s: " << c.build.read_seconds / f.read_seconds << "x\n"
              << "  graph " << c.build.graph_seconds << " s, floor (hnswlib, M " << ai::kClipIndexM
              << ", ef_construction " << ai::kClipIndexEfConstruction << ") " << f.graph_seconds
              << " s: " << c.build.graph_seconds / f.graph_seconds << "x\n"
              << "  longest command wait during the build " << c.longest_wait_seconds * 1000 << " ms over "
              << c.commands_during_build << " commands (target < 100 ms)\n";
  } catch (const AppError& e) {
    std::cerr << "building the bench library failed: " << e.printed() << "\n";
    return 1;
  }
  return glimmerdeck::bench::run_with_ratios(argc, argv,
                                             {{"BM_IndexSearch", "BM_HnswSearch"},
                                              {"BM_IndexSearch", "BM_ExactScanBlas"},
                                              {"BM_SemanticQuery", "BM_SemanticQueryPeer"},
                                              {"BM_SemanticQuery", "BM_ExactScanBlas"},
                                              {"BM_KeywordSide", "BM_KeywordSideBareFts"},
                                              {"BM_KeywordSide", "BM_KeywordSideScan"},
                                              {"BM_TokenizerCached", "BM_TokenizerParse"}});
}
