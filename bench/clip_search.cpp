// clip_index_search (k = 100, what a search of 50 asks for) over 1,000,000
// normalised 512-float vectors in clip_embeddings, against an exact scan of
// every vector for the same queries, whose floor is memory bandwidth (2 GB
// read per query). Counters: recall@100 of the index against the exact
// answer (reported only: the search breadth is fixed, never tuned here), the
// index build time and how long ensure_clip_index holds the main connection
// at start-up over that table.
//
// Vectors: about 1,000 cluster centres; each cluster's noise lies in its own
// 8-dimensional subspace, so near neighbours are well defined and recall
// means something. Size: GD_BENCH_CLIP_VECTORS (default 1000000).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <unordered_set>
#include <vector>

#include "ai/clip/index.h"
#include "core/error.h"
#include "db/connection.h"
#include "ratio.h"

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

struct Corpus {
  fs::path dir;
  db::DbHandle db;
  std::vector<float> vectors;  // n × kDim, normalised
  std::vector<std::int64_t> ids;
  std::vector<std::vector<float>> queries;
  double build_seconds = 0;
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
      auto photo = c->prepare("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, 'f', 1)");
      for (std::size_t v = 0; v < n; ++v) {
        photo.reset();
        photo.bind_all("u" + std::to_string(v), lib, "/p/" + std::to_string(v) + ".jpg");
        photo.exec();
        ids.push_back(c->last_insert_rowid());
      }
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
    // Start-up: the one-shot thread holds the main connection for the whole build.
    ai::reset_clip_index_for_tests();
    const auto t0 = std::chrono::steady_clock::now();
    {
      auto c = db->lock();
      ai::ensure_clip_index(*c);
    }
    build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    double found = 0;
    for (const auto& q : queries) {
      const auto exact = brute_force(q);
      std::unordered_set<std::int64_t> truth(exact.begin(), exact.end());
      for (const auto& [id, s] : ai::clip_index_search(q, kK)) found += truth.count(id);
    }
    recall = found / static_cast<double>(kQueries * kK);
  }

  ~Corpus() {
    db.reset();
    fs::remove_all(dir);
  }

  // The exact k nearest by a full scan.
  std::vector<std::int64_t> brute_force(const std::vector<float>& q) const {
    const std::size_t n = ids.size();
    std::vector<std::pair<float, std::size_t>> scored(n);
    for (std::size_t v = 0; v < n; ++v) {
      const float* x = &vectors[v * kDim];
      float s = 0;
      for (std::size_t i = 0; i < kDim; ++i) s += x[i] * q[i];
      scored[v] = {s, v};
    }
    const std::size_t k = std::min(kK, n);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back(ids[scored[i].second]);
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
  st.counters["build_s"] = c.build_seconds;
  st.counters["startup_lock_held_s"] = c.build_seconds;
  st.counters["vectors"] = static_cast<double>(c.ids.size());
}
BENCHMARK(BM_IndexSearch)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_BruteForce(benchmark::State& st) {
  auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(c.brute_force(c.queries[i++ % kQueries]));
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(c.vectors.size() * sizeof(float)));
}
BENCHMARK(BM_BruteForce)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    corpus();
  } catch (const AppError& e) {
    std::cerr << "building the bench library failed: " << e.printed() << "\n";
    return 1;
  }
  glimmerdeck::bench::RatioReporter reporter(
      std::vector<glimmerdeck::bench::RatioReporter::Pair>{{"BM_IndexSearch", "BM_BruteForce"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
