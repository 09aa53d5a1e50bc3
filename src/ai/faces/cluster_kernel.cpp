// The neighbour search of face clustering: blocked dot products over packed
// embeddings. Each pair's sum runs in index order in one float lane, so a pair
// gives the same value whichever side it is computed from; the AVX2 kernel
// fuses each multiply-add (one rounding per step), the portable one does not.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ai/faces/cluster.h"

namespace glimmerdeck::ai {

namespace {

constexpr std::size_t kLanes = 16;  // faces per packed panel
constexpr std::size_t kRows = 4;    // rows of one kernel call
constexpr std::size_t kBatch = 64;  // rows expanded at once (memory: kBatch × n / 8 bytes)

// Embeddings packed in panels of 16 faces: panel p holds dim × 16 floats,
// value d of face 16p + l at [d * 16 + l]; missing faces and values are 0.
struct Packed {
  std::size_t n = 0, dim = 0, panels = 0;
  std::vector<float> data;
  const float* panel(std::size_t p) const { return data.data() + p * dim * kLanes; }
};

Packed pack(const std::vector<std::vector<float>>& embs) {
  Packed pk;
  pk.n = embs.size();
  for (const auto& e : embs) pk.dim = std::max(pk.dim, e.size());
  pk.panels = (pk.n + kLanes - 1) / kLanes;
  pk.data.assign(pk.panels * pk.dim * kLanes, 0.0f);
  for (std::size_t i = 0; i < pk.n; ++i) {
    float* base = pk.data.data() + (i / kLanes) * pk.dim * kLanes + i % kLanes;
    for (std::size_t d = 0; d < embs[i].size(); ++d) base[d * kLanes] = embs[i][d];
  }
  return pk;
}

// out[r * 16 + l] = sum over d of a[d * 16 + r] * b[d * 16 + l], r < 4.
using BlockKernel = void (*)(const float* a, const float* b, std::size_t dim, float* out);

// Plain vector types: SSE on any x86-64, NEON elsewhere, scalar at worst.
// Multiply and add stay separate operations (no contraction), lane by lane.
typedef float Vec4 __attribute__((vector_size(16)));

inline Vec4 load4(const float* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void block_portable(const float* a, const float* b, std::size_t dim, float* out) {
  // Two rows at a time keep the eight accumulators in registers.
  for (std::size_t r0 = 0; r0 < kRows; r0 += 2) {
    Vec4 c00 = {}, c01 = {}, c02 = {}, c03 = {}, c10 = {}, c11 = {}, c12 = {}, c13 = {};
    for (std::size_t d = 0; d < dim; ++d) {
      const float* bd = b + d * kLanes;
      const Vec4 b0 = load4(bd), b1 = load4(bd + 4), b2 = load4(bd + 8), b3 = load4(bd + 12);
      const float x0 = a[d * kLanes + r0], x1 = a[d * kLanes + r0 + 1];
      const Vec4 v0 = {x0, x0, x0, x0}, v1 = {x1, x1, x1, x1};
      c00 += v0 * b0;
      c01 += v0 * b1;
      c02 += v0 * b2;
      c03 += v0 * b3;
      c10 += v1 * b0;
      c11 += v1 * b1;
      c12 += v1 * b2;
      c13 += v1 * b3;
    }
    const Vec4 rows[8] = {c00, c01, c02, c03, c10, c11, c12, c13};
    std::memcpy(out + r0 * kLanes, rows, sizeof rows);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void block_avx2(const float* a, const float* b, std::size_t dim, float* out) {
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps(), c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps(), c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  for (std::size_t d = 0; d < dim; ++d) {
    const float* bd = b + d * kLanes;
    const float* ad = a + d * kLanes;
    const __m256 b0 = _mm256_loadu_ps(bd), b1 = _mm256_loadu_ps(bd + 8);
    __m256 x = _mm256_broadcast_ss(ad);
    c00 = _mm256_fmadd_ps(x, b0, c00);
    c01 = _mm256_fmadd_ps(x, b1, c01);
    x = _mm256_broadcast_ss(ad + 1);
    c10 = _mm256_fmadd_ps(x, b0, c10);
    c11 = _mm256_fmadd_ps(x, b1, c11);
    x = _mm256_broadcast_ss(ad + 2);
    c20 = _mm256_fmadd_ps(x, b0, c20);
    c21 = _mm256_fmadd_ps(x, b1, c21);
    x = _mm256_broadcast_ss(ad + 3);
    c30 = _mm256_fmadd_ps(x, b0, c30);
    c31 = _mm256_fmadd_ps(x, b1, c31);
  }
  _mm256_storeu_ps(out + 0, c00);
  _mm256_storeu_ps(out + 8, c01);
  _mm256_storeu_ps(out + 16, c10);
  _mm256_storeu_ps(out + 24, c11);
  _mm256_storeu_ps(out + 32, c20);
  _mm256_storeu_ps(out + 40, c21);
  _mm256_storeu_ps(out + 48, c30);
  _mm256_storeu_ps(out + 56, c31);
}
#endif

std::atomic<bool> g_force_portable{false};

bool cpu_has_avx2_fma() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
#else
  return false;
#endif
}

BlockKernel pick_kernel() {
#if defined(__x86_64__)
  if (!g_force_portable.load() && cpu_has_avx2_fma()) return block_avx2;
#endif
  return block_portable;
}

// Calls fn(i, j) for every pair i < j whose similarity reaches t, each pair
// computed once, on the data-parallel pool (fn must be thread-safe).
template <class Fn>
void for_close_pairs(const Packed& pk, float t, BlockKernel kernel, Fn&& fn) {
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, pk.panels, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        alignas(32) float out[kRows * kLanes];
        for (std::size_t p = range.begin(); p != range.end(); ++p) {
          for (std::size_t q = p; q < pk.panels; ++q) {
            for (std::size_t r0 = 0; r0 < kLanes && p * kLanes + r0 < pk.n; r0 += kRows) {
              kernel(pk.panel(p) + r0, pk.panel(q), pk.dim, out);
              for (std::size_t r = 0; r < kRows; ++r) {
                const std::size_t i = p * kLanes + r0 + r;
                if (i >= pk.n) break;
                for (std::size_t l = 0; l < kLanes; ++l) {
                  const std::size_t j = q * kLanes + l;
                  if (j >= pk.n) break;
                  if (j > i && out[r * kLanes + l] >= t) fn(i, j);
                }
              }
            }
          }
        }
      },
      tbb::simple_partitioner());
}

// Neighbour counts: every pair once, both ends counted.
std::vector<std::uint32_t> count_neighbours(const Packed& pk, float t, BlockKernel kernel) {
  std::vector<std::uint32_t> counts(pk.n, 0);
  for_close_pairs(pk, t, kernel, [&](std::size_t i, std::size_t j) {
    std::atomic_ref<std::uint32_t>(counts[i]).fetch_add(1, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(counts[j]).fetch_add(1, std::memory_order_relaxed);
  });
  return counts;
}

// Lock-free union-find over core faces: a root is linked under the smaller root.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i].store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
  }
  std::uint32_t find(std::uint32_t x) {
    while (true) {
      std::uint32_t p = parent_[x].load(std::memory_order_acquire);
      if (p == x) return x;
      std::uint32_t gp = parent_[p].load(std::memory_order_acquire);
      if (gp != p) parent_[x].compare_exchange_weak(p, gp, std::memory_order_acq_rel);  // halving; may fail harmlessly
      x = gp;
    }
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    while (true) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      std::uint32_t expected = a;
      if (parent_[a].compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return;
    }
  }

 private:
  std::vector<std::atomic<std::uint32_t>> parent_;
};

// The neighbours of up to 64 rows at once, each list ascending: packs the
// rows into panels of their own and runs them against every panel in parallel.
std::vector<std::vector<std::uint32_t>> neighbour_lists(const Packed& pk, const std::vector<std::uint32_t>& rows, float t,
                                                       BlockKernel kernel) {
  const std::size_t groups = (rows.size() + kLanes - 1) / kLanes;
  std::vector<float> own(groups * pk.dim * kLanes, 0.0f);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::size_t i = rows[k];
    const float* src = pk.panel(i / kLanes) + i % kLanes;
    float* dst = own.data() + (k / kLanes) * pk.dim * kLanes + k % kLanes;
    for (std::size_t d = 0; d < pk.dim; ++d) dst[d * kLanes] = src[d * kLanes];
  }
  // One 16-bit mask per (row, panel): bit l set when face 16q + l is a neighbour.
  std::vector<std::uint16_t> masks(rows.size() * pk.panels, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pk.panels, 16), [&](const tbb::blocked_range<std::size_t>& range) {
    alignas(32) float out[kRows * kLanes];
    for (std::size_t q = range.begin(); q != range.end(); ++q) {
      for (std::size_t r0 = 0; r0 < rows.size(); r0 += kRows) {
        kernel(own.data() + (r0 / kLanes) * pk.dim * kLanes + r0 % kLanes, pk.panel(q), pk.dim, out);
        for (std::size_t r = 0; r < kRows && r0 + r < rows.size(); ++r) {
          std::uint16_t m = 0;
          for (std::size_t l = 0; l < kLanes; ++l) {
            const std::size_t j = q * kLanes + l;
            if (j >= pk.n) break;
            if (j != rows[r0 + r] && out[r * kLanes + l] >= t) m = static_cast<std::uint16_t>(m | (1u << l));
          }
          masks[(r0 + r) * pk.panels + q] = m;
        }
      }
    }
  });
  std::vector<std::vector<std::uint32_t>> lists(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    for (std::size_t q = 0; q < pk.panels; ++q) {
      std::uint16_t m = masks[k * pk.panels + q];
      while (m) {
        const int l = __builtin_ctz(m);
        lists[k].push_back(static_cast<std::uint32_t>(q * kLanes + l));
        m = static_cast<std::uint16_t>(m & (m - 1));
      }
    }
  }
  return lists;
}

}  // namespace

std::string_view similarity_kernel_name() {
  return (!g_force_portable.load() && cpu_has_avx2_fma()) ? "avx2-fma" : "portable";
}

void force_portable_similarity_kernel(bool portable) { g_force_portable.store(portable); }

DbscanResult dbscan_faces(const std::vector<std::vector<float>>& embeddings, float t) {
  DbscanResult res;
  const std::size_t n = embeddings.size();
  res.label.assign(n, -1);
  if (n == 0) return res;
  const Packed pk = pack(embeddings);
  const BlockKernel kernel = pick_kernel();

  std::vector<std::uint32_t> counts;
  tbb::this_task_arena::isolate([&] { counts = count_neighbours(pk, t, kernel); });
  std::vector<bool> core(n);
  for (std::size_t i = 0; i < n; ++i) {
    core[i] = counts[i] >= kCoreNeighbours;
    res.core_count += core[i];
  }

  // Cluster growth from core faces in index order labels each connected
  // set of core faces (neighbour to neighbour) as one cluster, numbered by
  // its lowest core face; a border face goes to the lowest-numbered cluster
  // among its core neighbours, since that cluster is grown first. Computed
  // directly: one more pass over the pairs joins the core faces, and only
  // border faces have their neighbour lists regenerated.
  Forest forest(n);
  std::vector<std::uint8_t> near_core(n, 0);
  tbb::this_task_arena::isolate([&] {
    for_close_pairs(pk, t, kernel, [&](std::size_t i, std::size_t j) {
      if (core[i] && core[j]) {
        forest.unite(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
      } else if (core[i] != core[j]) {
        std::atomic_ref<std::uint8_t>(near_core[core[i] ? j : i]).store(1, std::memory_order_relaxed);
      }
    });
  });
  std::vector<std::int32_t> number(n, -1);
  std::int32_t cluster = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!core[i]) continue;
    const std::uint32_t root = forest.find(static_cast<std::uint32_t>(i));
    if (number[root] == -1) number[root] = cluster++;
    res.label[i] = number[root];
  }
  std::vector<std::uint32_t> border;
  for (std::size_t i = 0; i < n; ++i) {
    if (near_core[i]) border.push_back(static_cast<std::uint32_t>(i));
  }
  for (std::size_t at = 0; at < border.size(); at += kBatch) {
    std::vector<std::uint32_t> rows(border.begin() + static_cast<std::ptrdiff_t>(at),
                                    border.begin() + static_cast<std::ptrdiff_t>(std::min(border.size(), at + kBatch)));
    std::vector<std::vector<std::uint32_t>> lists;
    tbb::this_task_arena::isolate([&] { lists = neighbour_lists(pk, rows, t, kernel); });
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::uint32_t j : lists[k]) {
        if (!core[j]) continue;
        const std::int32_t c = res.label[j];
        if (res.label[rows[k]] == -1 || c < res.label[rows[k]]) res.label[rows[k]] = c;
      }
    }
  }
  res.clusters = cluster;
  return res;
}

}  // namespace glimmerdeck::ai
