/*
 * Claims pending jobs in batches and runs them on a background thread. A pass reads the settings,
 * marks a batch as running, runs its jobs in parallel and records their outcomes in one
 * transaction. The main connection's lock is taken afresh for each database step and is not held
 * across the analyses, which take it themselves to store results. Before the first pass, rows left
 * running are returned to pending and the table's start hook runs; after that, passes repeat until
 * a stop is requested.
 */
#include "ai/queue/worker.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "ai/queue/jobs.h"
#include "ai/registry/models.h"
#include "core/logging.h"
#include "throttle/throttle.h"
#include "util/mime.h"
#include "util/text.h"
#include "util/thread_priority.h"

namespace glimmerdeck::ai {

namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::queue"); }

// Only these kinds are skipped by file format; scene_tag is not listed and runs whatever the
// extension.
constexpr std::array<std::string_view, 5> kFileKinds = {"ocr", "clip", "faces", "objects", "quality"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool is_queue_kind(std::string_view kind) {
  for (const char* k : kAiJobKinds)
    if (kind == k) return true;
  return false;
}

// Sleeps for `d`, or less when stop is requested.
void sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so a spurious wake-up does not shorten the sleep. Nothing
  // notifies cv on resume either: the worker notices a cleared pause flag only once the sleep
  // ends.
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

PassContext read_pass_context(db::Connection& conn) {
  PassContext ctx;
  ctx.models_dir = configured_models_dir(conn);
  try {
    auto st = conn.prepare_cached("SELECT value FROM settings WHERE key = 'ai.scene_tag_threshold'");
    if (st->step()) {
      if (auto text = st->opt_text(0)) {
        float v = 0;
        const char* end = text->data() + text->size();
        auto [p, ec] = std::from_chars(text->data(), end, v);
        // The whole value has to parse: "0.3" is taken, while "0.3x" or a leading space keeps the
        // default.
        if (ec == std::errc() && p == end) ctx.scene_tag_threshold = v;
      }
    }
  } catch (const AppError&) {
  }
  return ctx;
}

// Makes no distinction between stale rows and jobs in progress, so it belongs before the first
// pass, where run calls it.
int reset_running_jobs(db::Connection& conn) {
  return conn.execute("UPDATE ai_jobs SET status = 'pending' WHERE status = 'running'");
}

std::vector<AiJob> claim_ai_jobs(db::SharedConnection& db, std::size_t limit) {
  auto conn = db.lock();
  std::vector<AiJob> jobs;
  try {
    // Immediate mode takes SQLite's write lock before the SELECT, so no other connection can claim
    // the same rows before they are marked running.
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    try {
      // The LEFT JOIN keeps jobs whose photo is gone, with an empty path; an inner join would
      // leave them pending forever.
      auto st = conn->prepare_cached(
          "SELECT j.id, j.photo_id, j.kind, COALESCE(p.path, '')\n"
          "             FROM ai_jobs j\n"
          "             LEFT JOIN photos p ON p.id = j.photo_id\n"
          "             WHERE j.status = 'pending'\n"
          "             ORDER BY j.id\n"
          "             LIMIT ?1");
      st->bind(1, static_cast<std::int64_t>(limit));
      while (st->step()) {
        try {
          jobs.push_back({st->get_i64(0), st->get_i64(1), st->get_text(2), st->get_text(3)});
        } catch (const AppError&) {
          // An unreadable row is left out of the batch.
        }
      }
    } catch (const AppError&) {
      return {};  // the transaction rolls back
    }
    if (!jobs.empty()) {
      std::string sql = "UPDATE ai_jobs SET status = 'running' WHERE id IN (";
      for (std::size_t i = 0; i < jobs.size(); ++i) sql += i ? ",?" : "?";
      sql += ")";
      try {
        auto up = conn->prepare(sql);
        for (std::size_t i = 0; i < jobs.size(); ++i) up.bind(static_cast<int>(i + 1), jobs[i].id);
        up.exec();
      } catch (const AppError&) {
      }
    }
    try {
      tx.commit();
    } catch (const AppError&) {
    }
  } catch (const AppError&) {
    return {};  // BEGIN failed
  }
  return jobs;
}

// Judges by the extension alone, without opening the file: "IMG.1.JPG" is looked up as "jpg". When
// there is no usable extension the answer is false, and the analysis itself decides.
bool skips_job(const AiJob& job) {
  if (!contains(kFileKinds, job.kind)) return false;
  std::string name = std::filesystem::path(job.path).filename().string();
  auto dot = name.rfind('.');
  // No dot, or a name that is only a leading dot: no extension.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (util::lossy_utf8(ext) != ext) return false;
  return util::format_of(util::ascii_lower(ext)).ai_skipped;
}

AiJobOutcome run_ai_job(const AnalysisTable& table, const PassContext& ctx, db::SharedConnection& db,
                        const AiJob& job) {
  AiJobOutcome out{job.id, job.photo_id, job.kind, "done", std::nullopt};
  if (skips_job(job)) {
    out.status = "skipped";
    return out;
  }
  const AnalysisFn* fn = table.find(job.kind);
  if (!fn) {
    // A queue kind missing from the table fails, so enqueueing it again can retry it. Unknown text
    // keeps the "done" set at the top.
    if (is_queue_kind(job.kind)) {
      out.status = "failed";
      out.error = AppError::other(fmt::format("not available yet: {} analysis", job.kind)).printed();
    }
    return out;
  }
  try {
    if ((*fn)(ctx, db, job) == AnalysisResult::Skipped) out.status = "skipped";
  } catch (const AppError& e) {
    out.status = "failed";
    out.error = e.printed();
  } catch (const std::exception& e) {
    out.status = "failed";
    out.error = AppError::other(e.what()).printed();
  }
  return out;
}

void record_ai_job_outcomes(db::SharedConnection& db, const std::vector<AiJobOutcome>& outcomes) {
  if (outcomes.empty()) return;
  auto conn = db.lock();
  try {
    db::Transaction tx(*conn, db::Transaction::Mode::Immediate);
    for (const auto& o : outcomes) {
      // The inner catch confines a failed update to its own row, so the other outcomes are still
      // written.
      try {
        if (o.error)
          conn->execute("UPDATE ai_jobs SET status='failed', error=?1, completed_at=CURRENT_TIMESTAMP WHERE id=?2",
                        *o.error, o.id);
        else
          conn->execute("UPDATE ai_jobs SET status=?1, completed_at=CURRENT_TIMESTAMP WHERE id=?2", o.status, o.id);
      } catch (const AppError&) {
      }
    }
    try {
      tx.commit();
    } catch (const AppError&) {
    }
  } catch (const AppError& e) {
    // The batch stays "running"; the next start returns it to pending.
    log()->warn("recording AI job outcomes failed: {}", e.printed());
  }
}

// Integer division compares how many multiples lie at or below each total. With every = 50, going
// from 48 to 53 gives 0 and 1, so true; 50 to 52 gives 1 and 1, so false. Passing several
// multiples at once still reports one crossing.
bool crosses_multiple(std::uint64_t before, std::uint64_t added, std::uint64_t every) {
  if (added == 0 || every == 0) return false;
  return before / every != (before + added) / every;
}

AiWorker::AiWorker(db::DbHandle db, AnalysisTable table, WorkerOptions options)
    : db_(std::move(db)), table_(std::move(table)), options_(std::move(options)) {
  if (!options_.throttle) options_.throttle = [] { throttle::throttle_background_work(); };
}

AiWorker::Pass AiWorker::run_pass() {
  // The flag is read only here, so a batch already claimed runs to its end after a pause.
  if (queue_is_paused()) return Pass::Paused;
  PassContext ctx;
  {
    // Released at the closing brace, before claim_ai_jobs takes the same lock itself.
    auto conn = db_->lock();
    ctx = read_pass_context(*conn);
  }
  std::vector<AiJob> jobs = claim_ai_jobs(*db_, options_.batch_limit);
  if (jobs.empty()) return Pass::Idle;
  options_.throttle();

  // Sized in advance so that each task writes only its own slot and needs no lock.
  std::vector<AiJobOutcome> outcomes(jobs.size());
  tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t i) {
    // An analysis may hold a session lock around nested parallel work; isolation
    // keeps this thread from picking up another job of the batch meanwhile.
    tbb::this_task_arena::isolate([&] { outcomes[i] = run_ai_job(table_, ctx, *db_, jobs[i]); });
  });
  record_ai_job_outcomes(*db_, outcomes);

  // Only face jobs that ended "done" move the running total, which carries over from pass to pass
  // in memory.
  std::uint64_t faces_done = static_cast<std::uint64_t>(std::count_if(
      outcomes.begin(), outcomes.end(), [](const AiJobOutcome& o) { return o.kind == "faces" && o.status == "done"; }));
  std::uint64_t before = face_jobs_done_;
  face_jobs_done_ += faces_done;
  if (crosses_multiple(before, faces_done, options_.recluster_every) && table_.recluster) {
    auto conn = db_->lock();
    try {
      table_.recluster(*conn);
    } catch (const AppError& e) {
      log()->warn("auto-cluster: {}", e.printed());
    }
  }
  return Pass::Ran;
}

void AiWorker::run(std::stop_token stop) {
  try {
    auto conn = db_->lock();
    int n = reset_running_jobs(*conn);
    if (n > 0) log()->info("{} AI jobs left running by an earlier run are pending again", n);
  } catch (const AppError& e) {
    log()->warn("resetting running AI jobs failed: {}", e.printed());
  }
  if (table_.at_start) {
    try {
      table_.at_start(*db_, stop);
    } catch (const AppError& e) {
      log()->warn("AI start-up repair failed: {}", e.printed());
    }
  }
  while (!stop.stop_requested()) {
    Pass pass = Pass::Ran;
    try {
      pass = run_pass();
    } catch (const std::exception& e) {
      log()->error("AI worker pass failed: {}", e.what());
      // Treating a failed pass as idle makes a lasting error wait idle_sleep between attempts
      // instead of spinning.
      pass = Pass::Idle;
    } catch (...) {
      log()->error("AI worker pass failed");
      pass = Pass::Idle;
    }
    // After Pass::Ran neither sleep applies, so a backlog is worked through batch after batch.
    if (pass == Pass::Paused) sleep_unless_stopped(stop, options_.paused_sleep);
    if (pass == Pass::Idle) sleep_unless_stopped(stop, options_.idle_sleep);
  }
}

std::jthread start_ai_worker(db::DbHandle db, AnalysisTable table, WorkerOptions options) {
  auto worker = std::make_shared<AiWorker>(std::move(db), std::move(table), std::move(options));
  // The lambda's shared_ptr keeps the worker alive as long as the thread needs it. Destroying the
  // returned jthread requests a stop and joins, so the caller must hold on to it, and the join
  // waits for a pass in progress to finish.
  return std::jthread([worker](std::stop_token stop) {
    // Queued analyses are background work: commands come first.
    util::lower_thread_priority();
    worker->run(stop);
  });
}

}  // namespace glimmerdeck::ai
