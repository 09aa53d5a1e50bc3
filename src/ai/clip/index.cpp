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

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ai/queue/jobs.h"
#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"
#include "util/parallel.h"
#include "util/thread_priority.h"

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
  std::atomic<bool> built{false};     // index != null, readable without waiting for a build
  // Set by build_clip_index from the end of its table read (main connection
  // held) until it publishes the index (index write lock held throughout).
  std::mutex pending_mutex;
  bool building = false;
  std::vector<std::pair<std::int64_t, std::vector<float>>> pending;
  // The running build's lift: a search that has to wait for the build lifts
  // it to the search's own priority.
  util::Lift* lift = nullptr;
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

// The table's vectors as the build reads them: unit vectors decoded straight
// from the blobs into fixed-size chunks (no per-row vector, and no copy of
// what was read when the buffer grows), in the table's row order.
class TableVectors {
 public:
  std::size_t size() const { return photos_.size(); }
  std::size_t dim() const { return dim_; }
  const std::vector<std::int64_t>& photos() const { return photos_; }
  const float* at(std::size_t i) const { return chunks_[i / kChunk].get() + (i % kChunk) * dim_; }

  // Appends one blob's floats as a unit vector; the first vector fixes the
  // length and a vector of another length is skipped with a warning.
  void add(std::int64_t photo_id, const unsigned char* bytes, std::size_t n) {
    if (dim_ == 0) dim_ = n;
    if (n != dim_) {
      log()->warn("clip: skipping embedding of photo {} with {} values (index holds {})", photo_id, n, dim_);
      return;
    }
    const std::size_t i = photos_.size();
    if (i % kChunk == 0) chunks_.emplace_back(new float[kChunk * dim_]);
    float* out = chunks_.back().get() + (i % kChunk) * dim_;
    // The same arithmetic as decode_embedding followed by unit_copy.
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const unsigned char* b = bytes + 4 * k;
      const std::uint32_t bits = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                                 std::uint32_t(b[3]) << 24;
      std::memcpy(&out[k], &bits, 4);
      sum += out[k] * out[k];
    }
    const float d = std::max(std::sqrt(sum), 1e-8f);
    for (std::size_t k = 0; k < n; ++k) out[k] /= d;
    photos_.push_back(photo_id);
  }

 private:
  static constexpr std::size_t kChunk = 16384;
  std::size_t dim_ = 0;
  std::vector<std::int64_t> photos_;
  std::vector<std::unique_ptr<float[]>> chunks_;
};

constexpr const char* kReadTable = "SELECT photo_id, embedding FROM clip_embeddings";

// Reads up to `rows` more rows of the table's walk `st` into `t`; false once
// the walk has ended (or a step failed).
bool read_rows(db::CachedStatement& st, TableVectors& t, std::size_t rows) {
  for (std::size_t r = 0; r < rows; ++r) {
    try {
      if (!st->step()) return false;
    } catch (const AppError&) {
      return false;
    }
    std::int64_t photo_id = 0;
    try {
      photo_id = st->get_i64(0);
    } catch (const AppError&) {
      continue;
    }
    if (st->column_type(1) != SQLITE_BLOB) continue;
    sqlite3_stmt* raw = st->raw();
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 1));
    const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(raw, 1)) / 4;
    if (n == 0) continue;
    t.add(photo_id, bytes, n);
  }
  return true;
}

// One pass over the table on the caller's connection. Throws Db only when
// the statement cannot be prepared.
TableVectors read_table(db::Connection& conn) {
  TableVectors t;
  auto st = conn.prepare_cached(kReadTable);
  while (read_rows(st, t, SIZE_MAX)) {
  }
  st->reset();
  return t;
}

// The same pass as background work, a few hundred rows a step (so that a
// waiter's lift takes over soon), ended early (with what was read so far)
// when `stop` is asked.
TableVectors read_table_in_background(db::Connection& conn, util::Lift& lift, const std::stop_token& stop) {
  TableVectors t;
  auto st = conn.prepare_cached(kReadTable);
  util::background_steps([&] { return read_rows(st, t, 512); }, lift, stop);
  st->reset();
  return t;
}

// The graph over what was read: data ids follow the row order, exactly as
// one-by-one insertion gives them, while the vectors enter the graph in
// parallel (the library's insertion is safe to run concurrently once the
// graph has its first vector and its capacity is set). A background build
// runs below the commands' priority and ends early once `stop` is asked.
std::unique_ptr<BuiltIndex> build_graph(const TableVectors& t, std::size_t capacity, util::Lift* background = nullptr,
                                        const std::stop_token& stop = {}) {
  auto idx = std::make_unique<BuiltIndex>();
  const std::size_t n = t.size();
  if (n == 0) return idx;
  if (!accepts(*idx, capacity, t.photos()[0], t.dim())) return idx;
  make_room(*idx, n);
  auto& hnsw = *idx->hnsw;
  hnsw.addPoint(t.at(0), 0);
  std::atomic<std::size_t> failed{0};
  auto add = [&](std::size_t i) {
    try {
      hnsw.addPoint(t.at(i + 1), i + 1);
    } catch (const std::exception&) {
      failed.fetch_add(1, std::memory_order_relaxed);
    }
  };
  // A build a command waits for runs on the shared task pool.
  if (background)
    util::background_each(n - 1, add, stop, background);
  else
    util::parallel_each(n - 1, add);
  if (failed.load() > 0) log()->warn("clip: {} vectors could not be added to the index", failed.load());
  idx->ids = t.photos();
  idx->current.reserve(n);
  for (std::size_t i = 0; i < n; ++i) idx->current[idx->ids[i]] = i;
  return idx;
}

// Stores that arrive while a build runs off the main connection wait here
// instead of on the index lock (their caller holds the main connection, and
// must not hold it for the length of a build); the build inserts them after
// the table's vectors, in arrival order, before the index is published.
bool defer_while_building(IndexState& s, std::int64_t photo_id, std::span<const float> v) {
  std::lock_guard lock(s.pending_mutex);
  if (!s.building) return false;
  s.pending.emplace_back(photo_id, std::vector<float>(v.begin(), v.end()));
  return true;
}

// A store that committed before the build's snapshot began is both read and
// queued; its queued copy would only add a second node of the same vector.
bool already_answers(const BuiltIndex& idx, const TableVectors& t, std::int64_t photo_id, std::span<const float> v) {
  auto cur = idx.current.find(photo_id);
  if (cur == idx.current.end() || cur->second >= t.size() || v.size() != t.dim()) return false;
  const std::vector<float> unit = unit_copy(v);
  return std::memcmp(unit.data(), t.at(cur->second), t.dim() * sizeof(float)) == 0;
}

#if GLIMMERDECK_TEST_HOOKS
// The latch's FIFO: from GLIMMERDECK_TEST_CLIP_BUILD_LATCH, read at the
// first build, unless a test set it first.
std::mutex g_latch_mutex;
std::optional<std::filesystem::path> g_latch;

std::filesystem::path latch_path() {
  std::lock_guard lock(g_latch_mutex);
  if (!g_latch) {
    const char* path = std::getenv("GLIMMERDECK_TEST_CLIP_BUILD_LATCH");
    g_latch = path ? std::filesystem::path(path) : std::filesystem::path();
  }
  return *g_latch;
}

// Tests hold the build between its snapshot and its graph. The latch names a
// FIFO; the build opens its reading end (a test sees that its writing end
// can now be opened: the build is held), then waits for a first byte and for
// the test to close its end, or for `stop`. Anything but a FIFO (a regular
// file, /dev/null) would hold the build for good: it is ignored.
void hold_at_test_latch(const std::stop_token& stop) {
  const std::filesystem::path path = latch_path();
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    log()->warn("clip: the build latch {} is not a FIFO; ignored", path.string());
    ::close(fd);
    return;
  }
  bool writer_seen = false;
  while (!stop.stop_requested()) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      writer_seen = true;
      continue;
    }
    if (n == 0 && writer_seen) break;  // the test closed its end
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
}
#else
void hold_at_test_latch(const std::stop_token&) {}
#endif

// A search is about to wait for the running build: from now on the build
// runs at the searching thread's priority.
void lift_running_build(IndexState& s) {
  std::lock_guard lock(s.pending_mutex);
  if (s.lift) s.lift->lift();
}

bool build_running(IndexState& s) {
  std::lock_guard lock(s.pending_mutex);
  return s.building;
}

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
  // A start-up build reads its own snapshot and takes every store made
  // after it (see build_clip_index): nothing to add, and this caller holds
  // the main connection, so it must not wait for that build. The build may
  // start between the check and the lock; trying the lock instead of
  // waiting for it sees that case as well.
  std::unique_lock lock(s.lock, std::defer_lock);
  for (;;) {
    if (build_running(s)) return;
    if (lock.try_lock()) break;
    // Held by a search or a store, for a moment only.
    std::this_thread::yield();
  }
  if (s.index) return;
  s.index = build_graph(read_table(conn), s.capacity);
  s.built = true;
}

ClipBuildReport build_clip_index(db::ReadPool& pool, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  ClipBuildReport report;
  auto& s = state();
  // Outlives the build's registration below, so no search lifts it once gone.
  util::Lift lift;
  // Stores queue from here on, before the snapshot below starts: a store
  // that commits before it is both read and queued (the queued copy then
  // answers for the photo: the same vector), none is lost.
  {
    std::lock_guard lock(s.pending_mutex);
    if (s.building) return report;
    s.building = true;
    s.lift = &lift;
  }
  struct EndBuild {
    IndexState& s;
    ~EndBuild() {
      std::lock_guard lock(s.pending_mutex);
      s.building = false;
      s.lift = nullptr;
      s.pending.clear();  // only left over on a failure: their rows are in the table
    }
  } end{s};
  // Searches wait for the whole build; nobody waits for this lock while
  // holding the main connection (ensure_clip_index only tries it).
  std::unique_lock index_lock(s.lock);
  BuiltIndex* target = s.index.get();  // built meanwhile by a search: only the queued stores to add
  std::unique_ptr<BuiltIndex> built;
  TableVectors table;
  if (!target) {
    const auto t0 = Clock::now();
    {
      // One WAL snapshot on a connection of its own: the main connection
      // stays free for every command while the table is read.
      auto conn = pool.get();
      db::Transaction snapshot(*conn, db::Transaction::Mode::Deferred);
      table = read_table_in_background(*conn, lift, stop);
      snapshot.commit();
    }
    hold_at_test_latch(stop);
    const auto t1 = Clock::now();
    built = build_graph(table, s.capacity, &lift, stop);
    // A build cut short is never published: the next search builds afresh.
    if (stop.stop_requested()) return ClipBuildReport{};
    target = built.get();
    report.vectors = table.size();
    report.read_seconds = seconds(t1 - t0);
    report.graph_seconds = seconds(Clock::now() - t1);
    log()->info("clip: index of {} vectors built in {:.0f} ms (table read in {:.0f} ms)", report.vectors,
                1000 * (report.read_seconds + report.graph_seconds), 1000 * report.read_seconds);
  }
  for (;;) {
    std::vector<std::pair<std::int64_t, std::vector<float>>> stored;
    {
      std::lock_guard lock(s.pending_mutex);
      if (s.pending.empty()) {
        if (built) s.index = std::move(built);
        s.built = true;
        s.building = false;
        s.lift = nullptr;
        break;
      }
      stored.swap(s.pending);
    }
    for (const auto& [photo, v] : stored)
      if (!already_answers(*target, table, photo, v)) insert_locked(*target, s.capacity, photo, v);
    report.queued_stores += stored.size();
  }
  return report;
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
  if (defer_while_building(s, photo_id, embedding)) return;
  std::unique_lock lock(s.lock);
  if (!s.index) return;
  insert_locked(*s.index, s.capacity, photo_id, embedding);
}

std::vector<std::pair<std::int64_t, float>> clip_index_search(std::span<const float> query, std::uint64_t k) {
  std::vector<std::pair<std::int64_t, float>> out;
  if (query.empty() || k == 0) return out;
  auto& s = state();
  std::shared_lock lock(s.lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Held by a build (or a store, for a moment): a person waits for this
    // answer, so the build goes on at this thread's priority.
    lift_running_build(s);
    lock.lock();
  }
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

bool clip_index_built() { return state().built.load(); }

bool clip_index_building() { return build_running(state()); }

std::size_t clip_index_vector_count() {
  auto& s = state();
  std::shared_lock lock(s.lock);
  return s.index ? s.index->ids.size() : 0;
}

#if GLIMMERDECK_TEST_HOOKS
void set_clip_build_latch_for_tests(const std::filesystem::path& fifo) {
  std::lock_guard lock(g_latch_mutex);
  g_latch = fifo;
}
#endif

void reset_clip_index_for_tests(std::size_t capacity) {
  auto& s = state();
  std::unique_lock lock(s.lock);
  s.index.reset();
  s.built = false;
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
