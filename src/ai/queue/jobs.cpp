/*
 * Adds, resets, counts and clears rows of ai_jobs, and holds the pause flag that the worker reads
 * at the start of a pass. Enqueueing first returns failed jobs to pending and then inserts the new
 * ones chunk by chunk, for the worker to claim later. The jobs live in the database and survive a
 * restart, while the flag is an atomic that any thread may set.
 */
#include "ai/queue/jobs.h"

#include <algorithm>
#include <atomic>

#include "core/logging.h"

namespace glimmerdeck::ai {

namespace {

std::atomic<bool> g_paused{false};

constexpr const char* kInsertJob = "INSERT INTO ai_jobs (photo_id, kind) VALUES (?1, ?2)";
// Bound kinds per reset statement, well under SQLite's parameter limit.
constexpr std::size_t kResetKindsPerStatement = 500;

}  // namespace

void reset_failed_jobs(db::Connection& conn, std::span<const std::string> kinds) {
  for (std::size_t start = 0; start < kinds.size(); start += kResetKindsPerStatement) {
    // 1200 kinds make three statements of 500, 500 and 200. The placeholders and the binds both
    // run to n and must stay in step.
    std::size_t n = std::min(kResetKindsPerStatement, kinds.size() - start);
    std::string sql = "UPDATE ai_jobs SET status = 'pending', error = NULL WHERE status = 'failed' AND kind IN (";
    for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")";
    try {
      auto st = conn.prepare(sql);
      for (std::size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), kinds[start + i]);
      st.exec();
    } catch (const AppError&) {
      // A failed reset leaves those jobs failed; the inserts go on.
    }
  }
}

std::int64_t enqueue_ai_jobs(db::SharedConnection& db, std::span<const std::string> kinds,
                             std::span<const std::int64_t> photo_ids) {
  {
    auto conn = db.lock();
    reset_failed_jobs(*conn, kinds);
  }
  // Tested after the reset, so a call with kinds but no photos still retries failed jobs.
  if (kinds.empty() || photo_ids.empty()) return 0;
  std::size_t total = kinds.size() * photo_ids.size();
  std::size_t next = 0;  // row index: photo = next / kinds, kind = next % kinds
  while (next < total) {
    std::size_t end = std::min(total, next + kEnqueueChunkRows);
    auto conn = db.lock();
    // Declared after conn and so destroyed first: on a throw the rollback happens while the lock
    // is still held.
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    auto st = conn->prepare_cached(kInsertJob);
    for (; next < end; ++next) {
      st->reset();
      // With 6 kinds, row 20 is photo 3 and kind 2, both counted from zero.
      st->bind(1, photo_ids[next / kinds.size()]);
      st->bind(2, kinds[next % kinds.size()]);
      st->exec();
    }
    tx.commit();
  }
  return static_cast<std::int64_t>(total);
}

void enqueue_all_kinds(db::Connection& conn, std::int64_t photo_id) {
  for (const char* kind : kAiJobKinds) conn.execute(kInsertJob, photo_id, kind);
}

QueueStats queue_stats(db::Connection& conn) {
  // Each count catches its own error, so one failing query does not zero the others.
  auto count = [&](const char* sql) -> std::int64_t {
    try {
      return conn.query_i64(sql);
    } catch (const AppError&) {
      return 0;
    }
  };
  return {count("SELECT COUNT(*) FROM ai_jobs WHERE status = 'pending'"),
          count("SELECT COUNT(*) FROM ai_jobs WHERE status = 'running'"),
          count("SELECT COUNT(*) FROM ai_jobs WHERE status = 'done'"),
          count("SELECT COUNT(*) FROM ai_jobs WHERE status = 'failed'")};
}

Json queue_stats_json(const QueueStats& s) {
  return Json{{"pending", s.pending}, {"running", s.running}, {"done", s.done}, {"failed", s.failed}};
}

std::int64_t queue_clear_done(db::Connection& conn) {
  // Skipped rows go as well, although queue_stats has no count for them.
  return conn.execute("DELETE FROM ai_jobs WHERE status IN ('done','skipped')");
}

bool queue_is_paused() { return g_paused.load(); }

void queue_set_paused(bool paused) {
  g_paused.store(paused);
  core::logger("glimmerdeck_lib")->info("AI queue {}", paused ? "paused" : "resumed");
}

}  // namespace glimmerdeck::ai
