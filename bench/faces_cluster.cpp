// cluster_faces over 20,000 faces of 512 floats (about 50 identities with
// noise, over 4,000 photos) against the floor of computing the same
// 20,000 × 20,000 similarity matrix with OpenBLAS's sgemm on all cores.
// Counters: lock_held_s (how long the main connection's mutex was held for
// one run), peak_rss_mb (the process's peak after the clustering runs, before
// the sgemm allocates its matrix) and the kernel in use.
// Size: GD_BENCH_FACES (default 20000); GD_BENCH_PORTABLE=1 forces the
// portable kernel.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#if GD_HAVE_OPENBLAS
#include <cblas.h>
#endif

#include "ai/faces/cluster.h"
#include "ai/faces/detect.h"
#include "db/connection.h"
#include "ratio.h"

namespace {

using namespace glimmerdeck;
namespace fs = std::filesystem;

constexpr std::size_t kDim = 512;
constexpr std::size_t kIdentities = 50;

// Text that is not a number parses to 0, so it gives 16 faces, the lowest count, and not the
// default.
std::size_t face_count() {
  const char* env = std::getenv("GD_BENCH_FACES");
  return env ? std::max<std::size_t>(16, std::strtoull(env, nullptr, 10)) : 20000;
}
// Five faces per photo on average: 20,000 faces give 4,000 photos, and the lowest count of 16
// gives 3.
std::size_t photo_count() { return std::max<std::size_t>(1, face_count() / 5); }

// Identity centres plus Gaussian noise, normalised: same identity about 0.8,
// different identities about 0.
const std::vector<std::vector<float>>& embeddings() {
  // Built on the first call and then shared, so the clustering and the sgemm floor work on the
  // same vectors; the fixed seed repeats them from run to run.
  static const std::vector<std::vector<float>> embs = [] {
    std::mt19937 rng(42);
    std::normal_distribution<float> g(0.0f, 1.0f);
    auto normalise = [](std::vector<float>& v) {
      float s = 0;
      for (float x : v) s += x * x;
      s = std::sqrt(s);
      for (float& x : v) x /= s;
    };
    std::vector<std::vector<float>> centres(kIdentities, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = g(rng);
      normalise(c);
    }
    std::vector<std::vector<float>> out(face_count(), std::vector<float>(kDim));
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto& c = centres[i % kIdentities];
      // Dividing by sqrt(512) gives the whole noise vector a length of about 0.5, whatever kDim
      // is. Two faces of one identity then have a dot product near 1 and squared lengths near 1 +
      // 0.25, so their cosine is about 1 / 1.25 = 0.8, above the 0.62 passed to cluster_faces.
      for (std::size_t d = 0; d < kDim; ++d) out[i][d] = c[d] + 0.5f * g(rng) / std::sqrt(float(kDim));
      normalise(out[i]);
    }
    return out;
  }();
  return embs;
}

struct Library {
  fs::path dir;
  db::DbHandle db;
  Library() {
    // The process id keeps runs that overlap from deleting each other's database.
    dir = fs::temp_directory_path() / ("gd-bench-faces-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = db::open_database(dir / "lib.db");
    auto c = db->lock();
    db::Transaction tx(*c);
    c->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('b', 'B', '/b')");
    const std::int64_t lib = c->last_insert_rowid();
    std::vector<std::int64_t> photos;
    for (std::size_t p = 0; p < photo_count(); ++p) {
      c->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, 'x.jpg', 1)",
                 "p" + std::to_string(p), lib, "/b/" + std::to_string(p) + ".jpg");
      photos.push_back(c->last_insert_rowid());
    }
    std::mt19937 rng(7);
    auto st = c->prepare("INSERT INTO faces (photo_id, bbox, confidence, embedding) VALUES (?1, '[0.1,0.1,0.2,0.2]', ?2, ?3)");
    for (const auto& e : embeddings()) {
      auto blob = ai::encode_embedding(e);
      st.reset();
      // Photos are drawn at random, so the faces per photo vary around five; confidence runs from
      // 0.5 to 0.9995.
      st.bind(1, photos[rng() % photos.size()]).bind(2, 0.5 + (rng() % 1000) / 2000.0);
      st.bind_blob(3, blob.data(), blob.size());
      st.exec();
    }
    tx.commit();
  }
  ~Library() {
    // Lets go of the database handle before its folder is deleted; the error_code overload keeps a
    // failed delete from throwing out of the destructor.
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_ClusterFaces(benchmark::State& state) {
  // Static, so the database is filled once, outside the timed loop, and removed at program exit.
  // Both iterations use it, the second as the first left it.
  static Library lib;
  if (const char* p = std::getenv("GD_BENCH_PORTABLE"); p && std::string(p) == "1") {
    ai::force_portable_similarity_kernel(true);
  }
  double held = 0;
  std::uint64_t assigned = 0;
  for (auto _ : state) {
    auto conn = lib.db->lock();
    // The clock starts once the lock is held, so waiting for it is not counted; the counter keeps
    // the last iteration's value.
    const auto t0 = std::chrono::steady_clock::now();
    assigned = ai::cluster_faces(*conn, 0.62f);
    held = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // ru_maxrss is the peak of the whole process so far, in KiB on Linux, so it includes building
  // the embeddings and the database. This benchmark has to stay registered before the sgemm one,
  // whose matrix would otherwise set the peak.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["faces"] = static_cast<double>(face_count());
  state.counters["assigned"] = static_cast<double>(assigned);
  state.counters["lock_held_s"] = held;
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.SetLabel(std::string(ai::similarity_kernel_name()));
}
BENCHMARK(BM_ClusterFaces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

#if GD_HAVE_OPENBLAS
void BM_SgemmFloor(benchmark::State& state) {
  const std::size_t n = face_count();
  std::vector<float> a(n * kDim);
  for (std::size_t i = 0; i < n; ++i) std::copy(embeddings()[i].begin(), embeddings()[i].end(), a.begin() + i * kDim);
  // Grows with the square of the face count: 20,000 faces need 1.6 GB. Allocated before the loop,
  // so this is not timed.
  std::vector<float> c(n * n);
  for (auto _ : state) {
    // Multiplies the matrix by its own transpose: entry (i, j) is the dot product of faces i and
    // j, which is their cosine because the rows have unit length. Beta 0 overwrites the previous
    // iteration's result.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(n), int(n), int(kDim), 1.0f, a.data(), int(kDim), a.data(),
                int(kDim), 0.0f, c.data(), int(n));
    benchmark::DoNotOptimize(c.data());
  }
  state.SetLabel("openblas sgemm, threads=" + std::to_string(openblas_get_num_threads()));
}
BENCHMARK(BM_SgemmFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
#endif

}  // namespace

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(argc, argv, {{"BM_ClusterFaces", "BM_SgemmFloor"}});
}
