// The AI job queue: enqueue, reset of failed jobs, counts, clearing, pause.
#include <gtest/gtest.h>

#include "ai/queue/jobs.h"
#include "ai_fixture.h"
#include "core/error.h"

namespace glimmerdeck::ai {
namespace {

// Drives the job queue against a database fixture and checks what ends up in ai_jobs. The database
// tests build their own AiDb, add photos or jobs, call the queue functions and compare rows, which
// this helper flattens to photo:kind:status in id order, so insertion order shows. enqueue_ai_jobs
// takes the database and is called while the test holds no lock; the functions that take a
// connection get the one the test has locked.
std::vector<std::string> rows(testkit::AiDb& db) {
  auto c = db.db().lock();
  std::vector<std::string> out;
  auto st = c->prepare("SELECT photo_id, kind, status FROM ai_jobs ORDER BY id");
  while (st.step()) out.push_back(std::to_string(st.get_i64(0)) + ":" + st.get_text(1) + ":" + st.get_text(2));
  return out;
}

TEST(AiQueue, EnqueueKindIsPhotoMajorAndCountsRows) {
  testkit::AiDb db;
  std::int64_t a = db.add_photo("/a.jpg"), b = db.add_photo("/b.jpg"), c = db.add_photo("/c.jpg");
  std::vector<std::string> kinds = {"quality", "faces"};
  std::vector<std::int64_t> ids = {a, b, c};
  // Three photos times two kinds give 6 rows. Both kinds of one photo are written before the next
  // photo starts, so the ids run a-quality, a-faces, b-quality and so on.
  EXPECT_EQ(enqueue_ai_jobs(db.db(), kinds, ids), 6);
  auto s = [](std::int64_t id, const char* k) { return std::to_string(id) + ":" + k + ":pending"; };
  EXPECT_EQ(rows(db), (std::vector<std::string>{s(a, "quality"), s(a, "faces"), s(b, "quality"), s(b, "faces"),
                                                s(c, "quality"), s(c, "faces")}));
  // An empty list on either side makes the product zero, so the row count stays at 6.
  EXPECT_EQ(enqueue_ai_jobs(db.db(), {}, ids), 0);
  EXPECT_EQ(enqueue_ai_jobs(db.db(), kinds, {}), 0);
  EXPECT_EQ(db.count(), 6);
}

TEST(AiQueue, ReenqueueResetsFailedJobsOfThoseKindsEverywhere) {
  testkit::AiDb db;
  std::int64_t a = db.add_photo("/a.jpg"), b = db.add_photo("/b.jpg");
  std::int64_t ocr_a = db.add_job(a, "ocr", "failed");
  // The quote in this kind would end a plain SQL string literal, so the reset has to bind or
  // escape kind names.
  std::int64_t quote = db.add_job(b, "it's", "failed");
  std::int64_t faces = db.add_job(b, "faces", "failed");
  {
    auto c = db.db().lock();
    // No WHERE clause: all three jobs get an error and a completion time, including the faces job
    // that must keep its state.
    c->execute("UPDATE ai_jobs SET error = 'Other: boom', completed_at = '2024-01-01 00:00:00'");
  }
  // Empty photo list: nothing inserted, the reset still runs.
  std::vector<std::string> kinds = {"ocr", "it's"};
  // The result counts inserted rows, so it is 0 although two failed jobs go back to pending.
  EXPECT_EQ(enqueue_ai_jobs(db.db(), kinds, {}), 0);
  EXPECT_EQ(db.status_of(ocr_a), "pending");
  EXPECT_EQ(db.error_of(ocr_a), "<null>");
  EXPECT_EQ(db.status_of(quote), "pending");
  EXPECT_EQ(db.status_of(faces), "failed");
  auto c = db.db().lock();
  // The reset clears the error text but leaves completed_at as it was.
  EXPECT_EQ(c->query_opt_text("SELECT completed_at FROM ai_jobs WHERE id = ?1", ocr_a), "2024-01-01 00:00:00");
}

TEST(AiQueue, FailingChunkRollsBackAloneAndEarlierChunksStay) {
  testkit::AiDb db;
  std::int64_t p = db.add_photo("/a.jpg");
  // Repeats of one photo are accepted as separate jobs; nothing merges them.
  std::vector<std::int64_t> ids(2500, p);
  ids[1500] = 999999;  // no such photo: the foreign key refuses it
  std::vector<std::string> kinds = {"clip"};
  try {
    enqueue_ai_jobs(db.db(), kinds, ids);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: FOREIGN KEY constraint failed");
  }
  // Rows 0 to 999 form the first chunk and are kept. The bad id at 1500 undoes the second chunk,
  // including the 500 good rows before it, and the last 500 are not tried.
  EXPECT_EQ(db.count(), 1000);
}

TEST(AiQueue, EnqueueAllInsertsSixKindsOrFailsOnMissingPhoto) {
  testkit::AiDb db;
  std::int64_t a = db.add_photo("/a.jpg");
  auto c = db.db().lock();
  enqueue_all_kinds(*c, a);
  try {
    enqueue_all_kinds(*c, 424242);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: FOREIGN KEY constraint failed");
  }
  // rows() takes the database lock itself, so this one must be released first.
  c.unlock();
  std::vector<std::string> want;
  for (const char* k : kAiJobKinds) want.push_back(std::to_string(a) + ":" + k + ":pending");
  EXPECT_EQ(rows(db), want);
}

TEST(AiQueue, StatsAndClearDone) {
  testkit::AiDb db;
  std::int64_t a = db.add_photo("/a.jpg");
  // The "skipped" job shows up in none of the four counters: eight jobs are added, but the JSON
  // adds up to seven.
  for (const char* s : {"pending", "pending", "running", "done", "done", "done", "failed", "skipped"}) db.add_job(a, "x", s);
  auto c = db.db().lock();
  EXPECT_EQ(queue_stats_json(queue_stats(*c)).dump(), R"({"pending":2,"running":1,"done":3,"failed":1})");
  // Clearing removes the three done jobs and the skipped one, hence 4; pending, running and failed
  // jobs stay.
  EXPECT_EQ(queue_clear_done(*c), 4);
  EXPECT_EQ(queue_stats_json(queue_stats(*c)).dump(), R"({"pending":2,"running":1,"done":0,"failed":1})");
}

// The flag belongs to the process, not to a database, so the test must leave it false for those
// that run after it.
TEST(AiQueue, PauseFlag) {
  EXPECT_FALSE(queue_is_paused());
  queue_set_paused(true);
  EXPECT_TRUE(queue_is_paused());
  queue_set_paused(false);
  EXPECT_FALSE(queue_is_paused());
}

}  // namespace
}  // namespace glimmerdeck::ai
