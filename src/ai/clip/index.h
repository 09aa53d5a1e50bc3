#pragma once
// The image-embedding store: one row per photo in `clip_embeddings` and one
// process-wide approximate-nearest-neighbour index over those vectors.
//
// Lock order: the main connection's lock is always taken before the index's
// reader-writer lock; nobody waits for the main connection while holding the
// index lock. Vectors are compared by cosine similarity: the index keeps a
// normalised copy of every vector while the table keeps the raw bytes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/read_pool.h"

namespace glimmerdeck::ai {

// Planned capacity of a new index; it doubles whenever it is reached.
inline constexpr std::size_t kClipIndexCapacity = 100000;
inline constexpr std::size_t kClipIndexM = 16;
inline constexpr std::size_t kClipIndexEfConstruction = 200;
inline constexpr std::size_t kClipIndexEf = 50;

// Blob ↔ floats: every complete group of 4 little-endian bytes is one float;
// a trailing remainder of 1 to 3 bytes is ignored.
std::vector<float> decode_embedding(std::span<const unsigned char> blob);
std::vector<unsigned char> encode_embedding(std::span<const float> values);

// Builds the index from the table unless it is built. The caller holds the
// main connection's lock. Throws Db only when the statement cannot be
// prepared (the index then stays not built). Unreadable rows, blobs of fewer
// than 4 bytes and vectors whose length differs from the first vector's are
// skipped (the last with a warning). Returns at once while build_clip_index
// runs: that build already covers every row and every later store.
void ensure_clip_index(db::Connection& conn);

// The start-up build: like ensure_clip_index, but it never takes the main
// connection. It reads the table in one snapshot on a connection of `pool`
// and builds the graph, both under the index's write lock. Meanwhile every
// command runs, searches wait for the index, and store_clip_embedding queues
// its vector, which the build inserts after the table's before it publishes
// the index. A second call while one runs returns at once. Throws Db as
// ensure_clip_index does, or Other when the pool has no connection to give.
// Once `stop` is asked the build ends at its next row or vector and
// publishes nothing (the index stays not built). Its table read and its
// graph run at background priority until a search has to wait for the
// build (clip_index_search lifts it): from then on they run on threads at
// the searching thread's priority, which end with the build.
struct ClipBuildReport {
  std::size_t vectors = 0;       // read from the table (0 when another build ran or had run)
  double read_seconds = 0;       // the snapshot read and decode of the table
  double graph_seconds = 0;      // the graph over what was read
  std::size_t queued_stores = 0;  // stores made meanwhile, added before the index was published
};
ClipBuildReport build_clip_index(db::ReadPool& pool, std::stop_token stop = {});

// Upserts the photo's row (created_at renewed on replace) and, when the index
// is built (or being built by build_clip_index), inserts the vector and makes
// it the photo's only answering one. Never waits for a running build.
// An empty embedding writes nothing. Throws Db before touching the index.
void store_clip_embedding(db::Connection& conn, std::int64_t photo_id, std::span<const float> embedding);

// The k nearest photos, nearest first, scored 1 − cosine distance. Waits
// for a running build_clip_index, lifting it to the caller's priority. Never
// fails: an empty query, a query of another length than the index's, or an
// index that is not built give an empty list. Takes only the index's read
// lock; call it without holding that lock.
std::vector<std::pair<std::int64_t, float>> clip_index_search(std::span<const float> query, std::uint64_t k);

// Whether the index is built; never waits.
bool clip_index_built();
// True from the start of build_clip_index until it publishes the index;
// never waits (test and bench aid).
bool clip_index_building();
// Photo ids of every vector inserted so far (test and bench aid).
std::size_t clip_index_vector_count();
#if GLIMMERDECK_TEST_HOOKS
// Tests: the FIFO at which a start-up build waits after its table read (an
// empty path: none). Without this call the first build takes it from
// GLIMMERDECK_TEST_CLIP_BUILD_LATCH; a path that is not a FIFO is ignored
// with a warning.
void set_clip_build_latch_for_tests(const std::filesystem::path& fifo);
#endif
// Forgets the index and sets the planned capacity of the next one (tests
// only: a process builds its index once).
void reset_clip_index_for_tests(std::size_t capacity = kClipIndexCapacity);

// Queues a clip job for every photo not in the trash, not a video and with
// no stored embedding (returning failed clip jobs to pending first). Locks
// `db` itself. Returns the number of photos queued. Throws Db.
std::int64_t reindex_clip(db::SharedConnection& db);

}  // namespace glimmerdeck::ai
