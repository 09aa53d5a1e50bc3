// The neighbour search of face clustering: blocked dot products over packed
// embeddings. Each pair's sum runs in index order in one float lane, so a pair
// gives the same value whichever side it is computed from; the AVX2 kernel
// fuses each multiply-add (one rounding per step), the portable one does not.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <tbb/enumerable_thread_specific.h>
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

// Neighbour counts: every pair once, both ends counted.
std::vector<std::uint32_t> count_neighbours(const Packed& pk, float t, BlockKernel kernel) {
  tbb::enumerable_thread_specific<std::vector<std::uint32_t>> local([&] { return std::vector<std::uint32_t>(pk.n, 0); });
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, pk.panels, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        auto& counts = local.local();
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
                  if (j <= i) continue;
                  if (out[r * kLanes + l] >= t) {
                    ++counts[i];
                    ++counts[j];
                  }
                }
              }
            }
          }
        }
      },
      tbb::simple_partitioner());
  std::vector<std::uint32_t> total(pk.n, 0);
  for (const auto& c : local) {
    for (std::size_t i = 0; i < pk.n; ++i) total[i] += c[i];
  }
  return total;
}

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

  // Cluster growth: the whole reachable set of one seed gets one label, so
  // the stack may be expanded a batch at a time without changing any label.
  std::vector<std::uint32_t> stack;
  std::int32_t cluster = 0;
  auto expand = [&](const std::vector<std::uint32_t>& rows) {
    std::vector<std::vector<std::uint32_t>> lists;
    tbb::this_task_arena::isolate([&] { lists = neighbour_lists(pk, rows, t, kernel); });
    for (const auto& list : lists) {
      for (std::uint32_t j : list) {
        if (res.label[j] != -1) continue;
        res.label[j] = cluster;
        if (core[j]) stack.push_back(j);
      }
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (res.label[i] != -1 || !core[i]) continue;
    res.label[i] = cluster;
    expand({static_cast<std::uint32_t>(i)});
    while (!stack.empty()) {
      const std::size_t take = std::min(stack.size(), kBatch);
      std::vector<std::uint32_t> rows(stack.end() - static_cast<std::ptrdiff_t>(take), stack.end());
      stack.resize(stack.size() - take);
      std::reverse(rows.begin(), rows.end());  // the order the stack would pop them
      expand(rows);
    }
    ++cluster;
  }
  res.clusters = cluster;
  return res;
}

}  // namespace glimmerdeck::ai
