// The AI job worker: claim, skip rule, dispatch, outcomes, face re-clustering.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ai/queue/jobs.h"
#include "ai/queue/worker.h"
#include "ai_fixture.h"
#include "core/error.h"

namespace glimmerdeck::ai {
namespace {

// Drives the job queue from claim to recorded outcome, mostly by calling run_pass directly so that
// no thread timing is involved. A pass claims pending jobs, applies the skip rule, calls the
// function registered for the kind and writes the status back; finished face jobs also feed a
// counter that triggers re-clustering. Small tables of stub functions stand in for the models. The
// pause switch is shared by the whole process, so a test that sets it must clear it again. Only
// the last test starts the real thread.
WorkerOptions quick() {
  WorkerOptions o;
  o.idle_sleep = std::chrono::milliseconds(5);
  o.paused_sleep = std::chrono::milliseconds(5);
  o.throttle = [] {};
  return o;
}

// A stub that touches nothing, so whatever changes in the database is the worker's doing.
AnalysisFn done_fn() {
  return [](const PassContext&, db::SharedConnection&, const AiJob&) { return AnalysisResult::Done; };
}

TEST(AiWorker, SkipRule) {
  // Extensions match in any letter case, and a name that is only ".mp4" counts as having none. A
  // video still gets scene_tag, and an unknown kind is not skipped. The literal with \xff is split
  // because a hex escape would otherwise swallow the following 4.
  struct Case {
    const char* path;
    const char* kind;
    bool skipped;
  } cases[] = {
      {"/p/clip.MP4", "faces", true},     {"/p/clip.mp4", "scene_tag", false}, {"/p/raw.Cr3", "quality", true},
      {"/p/raw.dng", "ocr", true},        {"/p/x.webm", "objects", true},      {"/p/x.jpg", "faces", false},
      {"/p/noext", "clip", false},        {"/p/.mp4", "faces", false},          {"/p/x.mp4", "other", false},
      {"/p/x.m\xff" "4", "faces", false}, {"", "faces", false},
  };
  for (const auto& c : cases) EXPECT_EQ(skips_job(AiJob{1, 1, c.kind, c.path}), c.skipped) << c.path << " " << c.kind;
}

TEST(AiWorker, RunJobOutcomes) {
  testkit::AiDb db;
  AnalysisTable table;
  table.add("quality", done_fn());
  // The return type is spelled out because a body that only throws would be deduced as void.
  table.add("faces", [](const PassContext&, db::SharedConnection&, const AiJob&) -> AnalysisResult {
    throw AppError::image("cannot decode");
  });
  table.add("clip", [](const PassContext&, db::SharedConnection&, const AiJob&) { return AnalysisResult::Skipped; });
  PassContext ctx;
  auto run = [&](const char* kind, const char* path = "/a.jpg") {
    return run_ai_job(table, ctx, db.db(), AiJob{7, 3, kind, path});
  };
  EXPECT_EQ(run("quality").status, "done");
  auto failed = run("faces");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "Image error: cannot decode");
  EXPECT_EQ(run("clip").status, "skipped");
  // The registered faces function throws, so "skipped" instead of "failed" shows that the skip
  // rule is applied before the call.
  EXPECT_EQ(run("faces", "/a.MOV").status, "skipped");
  // A kind nobody knows ends as done without an error, while a known kind with no registered
  // function, such as ocr below, fails.
  auto unknown = run("whatever");
  EXPECT_EQ(unknown.status, "done");
  EXPECT_FALSE(unknown.error);
  auto missing = run("ocr");
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.error, "Other: not available yet: ocr analysis");
  EXPECT_EQ(missing.id, 7);
  EXPECT_EQ(missing.photo_id, 3);
}

TEST(AiWorker, PassClaimsRunsAndRecordsInOrder) {
  testkit::AiDb db;
  std::int64_t photo = db.add_photo("/lib/a.jpg");
  std::int64_t video = db.add_photo("/lib/v.MP4");
  AnalysisTable table;
  std::atomic<int> stores{0};
  table.add("quality", [&](const PassContext& ctx, db::SharedConnection& conn, const AiJob& job) {
    EXPECT_EQ(job.path, "/lib/a.jpg");
    EXPECT_FLOAT_EQ(ctx.scene_tag_threshold, 0.4f);
    auto c = conn.lock();  // the store step takes the lock itself
    ++stores;
    return AnalysisResult::Done;
  });
  table.add("objects", [](const PassContext&, db::SharedConnection& conn, const AiJob&) -> AnalysisResult {
    // The exception releases this lock on its way out, so the worker can take the connection to
    // record the failure.
    auto c = conn.lock();
    throw AppError::db("disk I/O error");  // a failed store fails the job
  });
  {
    auto c = db.db().lock();
    // The worker has to pick the threshold up from the settings table; the quality stub checks
    // that it arrives in the context.
    c->execute("UPDATE settings SET value = '0.4' WHERE key = 'ai.scene_tag_threshold'");
  }
  std::int64_t q = db.add_job(photo, "quality");
  std::int64_t o = db.add_job(photo, "objects");
  std::int64_t v = db.add_job(video, "faces");
  std::int64_t u = db.add_job(photo, "custom");
  // No function is registered for scene_tag here, so this job must fail, while the unknown kind
  // "custom" is simply done.
  std::int64_t gone = db.add_job(photo, "scene_tag");
  AiWorker worker(db.handle(), table, quick());
  EXPECT_EQ(worker.run_pass(), AiWorker::Pass::Ran);
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(db.status_of(q), "done");
  EXPECT_EQ(db.status_of(o), "failed");
  EXPECT_EQ(db.error_of(o), "Database error: disk I/O error");
  EXPECT_EQ(db.status_of(v), "skipped");
  EXPECT_EQ(db.status_of(u), "done");
  EXPECT_EQ(db.status_of(gone), "failed");
  // Failed and skipped jobs get a completion time too, not only the done ones.
  EXPECT_EQ(db.count("completed_at IS NULL"), 0);
  // A failed job is not pending any more, so the next pass does not retry it.
  EXPECT_EQ(worker.run_pass(), AiWorker::Pass::Idle);
}

TEST(AiWorker, ClaimTakesBatchesOldestFirstAndMissingPhotoGivesEmptyPath) {
  testkit::AiDb db;
  std::int64_t photo = db.add_photo("/lib/a.jpg");
  for (int i = 0; i < 25; ++i) db.add_job(photo, "x");
  auto first = claim_ai_jobs(db.db(), 20);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_LT(first.front().id, first.back().id);
  // Claiming marks the rows as running, which is why the next claim gets only the remaining 5 and
  // the third none.
  EXPECT_EQ(db.count("status = 'running'"), 20);
  EXPECT_EQ(claim_ai_jobs(db.db(), 20).size(), 5u);
  EXPECT_TRUE(claim_ai_jobs(db.db(), 20).empty());

  {
    auto c = db.db().lock();
    // Photo 777 does not exist, and with foreign keys on the insert would be refused.
    c->execute_batch("PRAGMA foreign_keys = OFF");
    c->execute("INSERT INTO ai_jobs (photo_id, kind) VALUES (777, 'faces')");
  }
  auto orphan = claim_ai_jobs(db.db(), 20);
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].path, "");
  auto c = db.db().lock();
  // All three claims are still running: 20 + 5 + 1 = 26.
  EXPECT_EQ(reset_running_jobs(*c), 26);
}

TEST(AiWorker, ReclusterCrossing) {
  // Reaching a multiple counts as crossing it: 0 + 50 does, 0 + 49 does not. 95 + 20 = 115 passes
  // 100, and 10 + 200 passes several multiples but gives a single yes. Adding nothing never
  // crosses.
  struct Case {
    std::uint64_t before, added;
    bool crosses;
  } cases[] = {{45, 7, true}, {52, 8, false}, {95, 20, true}, {0, 49, false}, {0, 50, true}, {49, 0, false}, {10, 200, true}};
  for (const auto& c : cases) EXPECT_EQ(crosses_multiple(c.before, c.added, 50), c.crosses) << c.before << "+" << c.added;
}

TEST(AiWorker, ReclustersOncePerBatchThatPassesAMultiple) {
  testkit::AiDb db;
  std::int64_t photo = db.add_photo("/lib/a.jpg");
  AnalysisTable table;
  table.add("faces", done_fn());
  int reclusters = 0;
  table.recluster = [&](db::Connection&) {
    ++reclusters;
    throw AppError::other("no faces");  // logged; the worker goes on
  };
  WorkerOptions o = quick();
  o.recluster_every = 3;
  AiWorker worker(db.handle(), table, o);
  for (int i = 0; i < 2; ++i) db.add_job(photo, "faces");
  worker.run_pass();
  EXPECT_EQ(reclusters, 0);
  for (int i = 0; i < 5; ++i) db.add_job(photo, "faces");  // 2 → 7 passes 3 and 6: once
  worker.run_pass();
  EXPECT_EQ(reclusters, 1);
  // The total runs across passes, 2 + 5, and the failed re-clustering does not take the batch back
  // out of it.
  EXPECT_EQ(worker.face_jobs_done(), 7u);
}

TEST(AiWorker, PausedPassClaimsNothing) {
  testkit::AiDb db;
  std::int64_t j = db.add_job(db.add_photo("/a.jpg"), "x");
  AiWorker worker(db.handle(), AnalysisTable{}, quick());
  // The switch takes no worker or database, so it outlives this test unless cleared. The checks in
  // between are EXPECT, not ASSERT, so a failed one still reaches the line that clears it.
  queue_set_paused(true);
  EXPECT_EQ(worker.run_pass(), AiWorker::Pass::Paused);
  EXPECT_EQ(db.status_of(j), "pending");
  queue_set_paused(false);
  EXPECT_EQ(worker.run_pass(), AiWorker::Pass::Ran);
  EXPECT_EQ(db.status_of(j), "done");
}

TEST(AiWorker, ThreadResetsRunningJobsRunsThemAndStopsPromptly) {
  testkit::AiDb db;
  // A claim takes no running rows, so this job can finish only if the thread first sets it back to
  // pending.
  std::int64_t j = db.add_job(db.add_photo("/a.jpg"), "x", "running");
  WorkerOptions o = quick();
  o.idle_sleep = std::chrono::seconds(60);  // the stop request must cut it short
  // Declared after db, the thread is stopped and joined before the database goes away, even if the
  // test ends early.
  std::jthread t = start_ai_worker(db.handle(), AnalysisTable{}, o);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (db.status_of(j) != "done" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(db.status_of(j), "done");
  // Only the stop is timed: the worker now idles, and a stop that had to wait
  // out the idle sleep would take a minute.
  const auto stop_requested = std::chrono::steady_clock::now();
  t.request_stop();
  t.join();
  // The limit leaves room for a slow machine but stays well under the 60 second sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - stop_requested, std::chrono::seconds(20));
}

}  // namespace
}  // namespace glimmerdeck::ai
