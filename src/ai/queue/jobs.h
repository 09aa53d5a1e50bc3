#pragma once
// The AI job queue: rows of `ai_jobs`, one photo and one kind of analysis
// each, moving pending → running → done, skipped or failed. This module adds
// jobs, counts them, clears finished ones and holds the in-memory pause flag.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::ai {

// The kinds ai_enqueue_all inserts, in order. Any other text is accepted
// and completes as "done" without work.
inline constexpr const char* kAiJobKinds[] = {"quality", "faces", "objects", "ocr", "clip", "scene_tag"};

// Rows per insert transaction of enqueue_ai_jobs; the connection is
// released between transactions so a whole-library call never starves others.
inline constexpr std::size_t kEnqueueChunkRows = 1000;

// Returns every failed job of the given kinds (all photos) to pending with no
// error, then inserts one pending job per photo and kind (photo-major order),
// in transactions of at most kEnqueueChunkRows rows, taking `db`'s lock per
// transaction. A failing insert rolls back its own transaction and throws
// (Db); earlier transactions stay. Returns photos × kinds.
std::int64_t enqueue_ai_jobs(db::SharedConnection& db, std::span<const std::string> kinds,
                             std::span<const std::int64_t> photo_ids);
// The reset step alone, on a locked connection (errors ignored).
void reset_failed_jobs(db::Connection& conn, std::span<const std::string> kinds);
// Inserts the six kinds for the photo, one statement each; throws Db on the
// first failure (earlier rows stay).
void enqueue_all_kinds(db::Connection& conn, std::int64_t photo_id);

struct QueueStats {
  std::int64_t pending = 0, running = 0, done = 0, failed = 0;
};
// A count that fails is 0.
QueueStats queue_stats(db::Connection& conn);
Json queue_stats_json(const QueueStats& s);
// Deletes done and skipped rows; returns how many. Throws Db.
std::int64_t queue_clear_done(db::Connection& conn);

// The pause flag: in memory only, false at every start.
bool queue_is_paused();
// Sets the flag and logs "AI queue paused" / "AI queue resumed".
void queue_set_paused(bool paused);

}  // namespace glimmerdeck::ai
