#pragma once
// The AI job worker: one long-lived thread that claims pending jobs in
// batches, runs each batch on the data-parallel pool, records the outcomes
// in one transaction and re-clusters faces every 50 finished face jobs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include "ai/queue/analysis.h"
#include "db/connection.h"

namespace glimmerdeck::ai {

struct WorkerOptions {
  std::size_t batch_limit = 20;
  std::chrono::milliseconds idle_sleep{3000};
  std::chrono::milliseconds paused_sleep{500};
  std::uint64_t recluster_every = 50;
  // The CPU-throttle point, called once per batch.
  std::function<void()> throttle;  // empty: throttle::throttle_background_work
};

// Settings read at the start of a pass: the configured models folder and
// `ai.scene_tag_threshold` (0.25 when missing, unreadable or not a number).
PassContext read_pass_context(db::Connection& conn);

// Returns jobs left "running" by an earlier process to "pending"; the count.
int reset_running_jobs(db::Connection& conn);

// Selects up to `limit` pending jobs (oldest first) with their photos' paths
// and marks them running, in one transaction. Empty on any failure.
std::vector<AiJob> claim_ai_jobs(db::SharedConnection& db, std::size_t limit);

// Whether the job is skipped for its file: video or RAW extension (ASCII case
// ignored) and a file-based kind. scene_tag is never skipped.
bool skips_job(const AiJob& job);

// Runs one job through the table. Unknown kinds are "done"; a queue kind
// without an analysis fails with "Other: not available yet: <kind> analysis".
AiJobOutcome run_ai_job(const AnalysisTable& table, const PassContext& ctx, db::SharedConnection& db,
                        const AiJob& job);

// Writes every outcome in one transaction; failures are ignored.
void record_ai_job_outcomes(db::SharedConnection& db, const std::vector<AiJobOutcome>& outcomes);

// Whether raising the face-job counter from `before` by `added` passes a
// multiple of `every` (at most one re-cluster per batch).
bool crosses_multiple(std::uint64_t before, std::uint64_t added, std::uint64_t every);

class AiWorker {
 public:
  AiWorker(db::DbHandle db, AnalysisTable table, WorkerOptions options = {});

  enum class Pass { Paused, Idle, Ran };
  // One pass without its sleep: pause check, settings, claim, run, record,
  // face counter and re-cluster. Unit tests call this directly.
  Pass run_pass();
  // The thread body: resets running jobs, runs the table's start step,
  // then passes until stop is requested; every sleep wakes on stop.
  void run(std::stop_token stop);

  std::uint64_t face_jobs_done() const { return face_jobs_done_; }

 private:
  db::DbHandle db_;
  AnalysisTable table_;
  WorkerOptions options_;
  std::uint64_t face_jobs_done_ = 0;  // only this worker's thread touches it
};

// Starts the worker on its own thread; the jthread stops and joins it.
std::jthread start_ai_worker(db::DbHandle db, AnalysisTable table, WorkerOptions options = {});

}  // namespace glimmerdeck::ai
