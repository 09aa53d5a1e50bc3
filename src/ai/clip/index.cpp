// The CLIP vector index on hnswlib. hnswlib's heavy header stays in this file.
#include "ai/clip/index.h"

// hnswlib's prefetch hints read one link past a full upper-layer list while
// the graph is built (a 4-byte over-read of its own allocation). Harmless in
// practice, but AddressSanitizer stops on it, so sanitized builds leave out
// the library's SSE code and those hints.
#if defined(__SANITIZE_ADDRESS__) && !defined(NO_MANUAL_VECTORIZATION)
#define NO_MANUAL_VECTORIZATION
#endif
#include <hnswlib/hnswlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "ai/queue/jobs.h"
#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"
#include "util/parallel.h"

namespace glimmerdeck::ai {
namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::clip"); }

#if defined(__x86_64__) || defined(__i386__)
// 1 − dot product with AVX2 and FMA, for processors that have them (checked
// at run time: the program itself stays built for the baseline instruction
// set). Four independent sums keep the multiply-adds flowing.
__attribute__((target("avx2,fma"))) float unit_distance_avx2(const void* a_, const void* b_, const void* dim_) {
  const auto* a = static_cast<const float*>(a_);
  const auto* b = static_cast<const float*>(b_);
  const std::size_t n = *static_cast<const std::size_t*>(dim_);
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float dot = _mm_cvtss_f32(h);
  for (; i < n; ++i) dot += a[i] * b[i];
  return 1.0f - dot;
}
#endif

// hnswlib's inner-product space (distance 1 − dot), whose kernel is chosen at
// run time: AVX2 where the processor has it, else the library's own (SSE in
// normal builds; the library only picks wider kernels when the whole file is
// built for them, which would tie the program to such processors).
class UnitVectorSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit UnitVectorSpace(std::size_t dim) : fallback_(dim), dim_(dim), dist_(fallback_.get_dist_func()) {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) dist_ = unit_distance_avx2;
#endif
  }
  std::size_t get_data_size() override { return dim_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return dist_; }
  void* get_dist_func_param() override { return &dim_; }

 private:
  hnswlib::InnerProductSpace fallback_;
  std::size_t dim_;
  hnswlib::DISTFUNC<float> dist_;
};

struct BuiltIndex {
  std::size_t dim = 0;  // 0 until the first vector fixes it
  std::unique_ptr<UnitVectorSpace> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
  std::vector<std::int64_t> ids;                        // data id → photo id
  std::unordered_map<std::int64_t, std::size_t> current;  // photo id → answering data id
};

struct IndexState {
  std::shared_mutex lock;
  std::size_t capacity = kClipIndexCapacity;
  std::unique_ptr<BuiltIndex> index;  // null: not built
};

IndexState& state() {
  static IndexState s;
  return s;
}

// A normalised copy: the inner-product space then measures cosine distance.
std::vector<float> unit_copy(std::span<const float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float d = std::max(std::sqrt(sum), 1e-8f);
  std::vector<float> out(v.begin(), v.end());
  for (float& x : out) x /= d;
  return out;
}

// Fixes the dimension on the first vector; a vector of another length is
// skipped with a warning (false).
bool accepts(BuiltIndex& idx, std::size_t capacity, std::int64_t photo_id, std::size_t size) {
  if (idx.dim == 0) {
    idx.dim = size;
    idx.space = std::make_unique<UnitVectorSpace>(idx.dim);
    idx.hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(idx.space.get(), capacity, kClipIndexM,
                                                                 kClipIndexEfConstruction);
    idx.hnsw->setEf(kClipIndexEf);
  }
  if (size != idx.dim) {
    log()->warn("clip: skipping embedding of photo {} with {} values (index holds {})", photo_id, size, idx.dim);
    return false;
  }
  return true;
}

// Grows the capacity by doubling, instead of letting the library throw,
// until `more` vectors fit.
void make_room(BuiltIndex& idx, std::size_t more) {
  std::size_t cap = idx.hnsw->max_elements_;
  while (idx.hnsw->cur_element_count + more > cap) cap *= 2;
  if (cap != idx.hnsw->max_elements_) idx.hnsw->resizeIndex(cap);
}

// Inserts under the write lock, as the photo's only answering vector.
void insert_locked(BuiltIndex& idx, std::size_t capacity, std::int64_t photo_id, std::span<const float> v) {
  if (!accepts(idx, capacity, photo_id, v.size())) return;
  make_room(idx, 1);
  const std::size_t data_id = idx.ids.size();
  std::vector<float> unit = unit_copy(v);
  idx.hnsw->addPoint(unit.data(), data_id);
  idx.ids.push_back(photo_id);
  idx.current[photo_id] = data_id;
}

// The build's rows, inserted a batch at a time: data ids follow the order the
// rows were read in, exactly as one-by-one insertion gives them, while the
// vectors of a batch enter the graph in parallel on the shared pool (the
// library's insertion is safe to run concurrently once the graph has its
// first vector; the capacity grows between batches, never during one).
class BatchInserter {
 public:
  BatchInserter(BuiltIndex& idx, std::size_t capacity) : idx_(idx), capacity_(capacity) {}

  void add(std::int64_t photo_id, std::span<const float> v) {
    if (!accepts(idx_, capacity_, photo_id, v.size())) return;
    if (idx_.ids.empty() && photos_.empty()) {  // the first vector goes in alone
      insert_locked(idx_, capacity_, photo_id, v);
      return;
    }
    photos_.push_back(photo_id);
    units_.push_back(unit_copy(v));
    if (photos_.size() == kBatch) flush();
  }

  void flush() {
    if (photos_.empty()) return;
    make_room(idx_, photos_.size());
    const std::size_t base = idx_.ids.size();
    auto& hnsw = *idx_.hnsw;
    std::atomic<std::size_t> failed{0};
    util::parallel_each(photos_.size(), [&](std::size_t i) {
      try {
        hnsw.addPoint(units_[i].data(), base + i);
      } catch (const std::exception&) {
        failed.fetch_add(1, std::memory_order_relaxed);
      }
    });
    if (failed.load() > 0) log()->warn("clip: {} vectors could not be added to the index", failed.load());
    for (std::size_t i = 0; i < photos_.size(); ++i) {
      idx_.ids.push_back(photos_[i]);
      idx_.current[photos_[i]] = base + i;
    }
    photos_.clear();
    units_.clear();
  }

 private:
  static constexpr std::size_t kBatch = 4096;
  BuiltIndex& idx_;
  std::size_t capacity_;
  std::vector<std::int64_t> photos_;
  std::vector<std::vector<float>> units_;
};

}  // namespace

std::vector<float> decode_embedding(std::span<const unsigned char> blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char* b = blob.data() + 4 * i;
    std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                         std::uint32_t(b[3]) << 24;
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::vector<unsigned char> encode_embedding(std::span<const float> values) {
  std::vector<unsigned char> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &values[i], 4);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
  }
  return out;
}

void ensure_clip_index(db::Connection& conn) {
  auto& s = state();
  std::unique_lock lock(s.lock);
  if (s.index) return;
  auto built = std::make_unique<BuiltIndex>();
  auto st = conn.prepare_cached("SELECT photo_id, embedding FROM clip_embeddings");
  BatchInserter inserter(*built, s.capacity);
  db::each_readable_row(*st, [&] {
    const std::int64_t photo_id = st->get_i64(0);
    if (st->column_type(1) != 4 /* SQLITE_BLOB */) return;
    const auto blob = st->get_blob(1);
    const auto v = decode_embedding(blob);
    if (v.empty()) return;
    inserter.add(photo_id, v);
  });
  inserter.flush();
  s.index = std::move(built);
}

void store_clip_embedding(db::Connection& conn, std::int64_t photo_id, std::span<const float> embedding) {
  if (embedding.empty()) return;
  const auto bytes = encode_embedding(embedding);
  auto st = conn.prepare_cached(
      "INSERT INTO clip_embeddings (photo_id, embedding) VALUES (?1, ?2)\n"
      "         ON CONFLICT(photo_id) DO UPDATE SET embedding = excluded.embedding,\n"
      "         created_at = CURRENT_TIMESTAMP");
  st->bind(1, photo_id);
  st->bind_blob(2, bytes.data(), bytes.size());
  st->exec();
  auto& s = state();
  std::unique_lock lock(s.lock);
  if (!s.index) return;
  insert_locked(*s.index, s.capacity, photo_id, embedding);
}

std::vector<std::pair<std::int64_t, float>> clip_index_search(std::span<const float> query, std::uint64_t k) {
  std::vector<std::pair<std::int64_t, float>> out;
  if (query.empty() || k == 0) return out;
  auto& s = state();
  std::shared_lock lock(s.lock);
  const BuiltIndex* idx = s.index.get();
  if (!idx || !idx->hnsw || idx->ids.empty() || query.size() != idx->dim) return out;
  // Replaced vectors still sit in the graph and are skipped below; asking
  // for that many more keeps k answering vectors when they exist.
  const std::size_t replaced = idx->ids.size() - idx->current.size();
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(k > UINT64_MAX - replaced ? UINT64_MAX : k + replaced, idx->ids.size()));
  const std::vector<float> unit = unit_copy(query);
  std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
  try {
    found = idx->hnsw->searchKnn(unit.data(), want);
  } catch (const std::exception& e) {
    log()->warn("clip: index search failed: {}", e.what());
    return out;
  }
  // The queue pops the farthest first.
  std::vector<std::pair<float, hnswlib::labeltype>> nearest;
  nearest.reserve(found.size());
  while (!found.empty()) {
    nearest.push_back(found.top());
    found.pop();
  }
  for (auto it = nearest.rbegin(); it != nearest.rend(); ++it) {
    const std::size_t data_id = it->second;
    if (data_id >= idx->ids.size()) continue;
    const std::int64_t photo = idx->ids[data_id];
    auto cur = idx->current.find(photo);
    if (cur == idx->current.end() || cur->second != data_id) continue;  // replaced vector
    out.emplace_back(photo, 1.0f - it->first);
    if (out.size() == k) break;
  }
  return out;
}

bool clip_index_built() {
  auto& s = state();
  std::shared_lock lock(s.lock);
  return s.index != nullptr;
}

std::size_t clip_index_vector_count() {
  auto& s = state();
  std::shared_lock lock(s.lock);
  return s.index ? s.index->ids.size() : 0;
}

void reset_clip_index_for_tests(std::size_t capacity) {
  auto& s = state();
  std::unique_lock lock(s.lock);
  s.index.reset();
  s.capacity = std::max<std::size_t>(capacity, 1);
}

std::int64_t reindex_clip(db::SharedConnection& db) {
  std::vector<std::int64_t> ids;
  {
    auto conn = db.lock();
    auto st = conn->prepare_cached(
        "SELECT p.id FROM photos p\n"
        "         LEFT JOIN clip_embeddings c ON c.photo_id = p.id\n"
        "         WHERE p.deleted_at IS NULL AND p.is_video = 0 AND c.photo_id IS NULL");
    db::each_readable_row(*st, [&] { ids.push_back(st->get_i64(0)); }, db::StepFailure::Throws);
  }
  if (ids.empty()) return 0;
  const std::vector<std::string> kinds{"clip"};
  enqueue_ai_jobs(db, kinds, ids);
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace glimmerdeck::ai
