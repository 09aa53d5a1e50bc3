// The AI platform through the real program: model download with events, the
// job queue's pause flag, and the worker across a restart.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "support/loopback_http.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the program by command name and checks its JSON replies, its progress events, and the
// files and rows it leaves behind. The download test follows one model from a loopback HTTP server
// into the data folder and out again. The restart test gives two program runs the same home and
// edits the job rows directly between commands. Its final checks go through wait_status, which
// reads the database file itself because the second run's worker changes those rows in its own
// time.
TEST(AiPlatformE2e, DownloadFromLoopbackHostWithEvents) {
  LoopbackHttp server(LoopbackHttp::response(200, "OK", "the\nkeys\n"));
  E2eOptions opts;
  opts.env = {{"GLIMMERDECK_MODEL_BASE_URL", server.url("")}};
  E2eApp app(opts);
  json path = app.call("ai_model_download", {{"modelId", "ppocr_keys"}});
  fs::path want = app.data_dir() / "models" / "ppocr_keys.txt";
  EXPECT_EQ(path, want.string());
  EXPECT_TRUE(fs::exists(want));
  auto events = app.events("ai:model-progress");
  // Stops the test here on a short list, so that front() and the size() - 2 index below stay in
  // range.
  ASSERT_GE(events.size(), 3u);
  // The total is the body's length: "the\n" is 4 bytes and "keys\n" is 5, giving 9. Comparing raw
  // text also pins the key order.
  EXPECT_EQ(events.front().raw, R"({"event":"ai:model-progress","payload":{"id":"ppocr_keys","got":0,"total":9}})");
  EXPECT_EQ(events[events.size() - 2].payload, json::parse(R"({"id":"ppocr_keys","got":9,"total":9})"));
  // The closing event carries zeros for both counts, so completion shows in "done" and not in got
  // reaching total.
  EXPECT_EQ(events.back().raw,
            R"({"event":"ai:model-progress","payload":{"id":"ppocr_keys","got":0,"total":0,"done":true}})");

  auto list = app.call("ai_models_list");
  // Index 8 is this model's position in the list; a model inserted before it shifts the index.
  EXPECT_EQ(list[8]["installed"], true);
  EXPECT_EQ(list[8]["bytes_on_disk"], 9);
  EXPECT_EQ(app.call("ai_capabilities")["models_dir"], (app.data_dir() / "models").string());
  EXPECT_TRUE(app.call("ai_model_remove", {{"modelId", "ppocr_keys"}}).is_null());
  EXPECT_FALSE(fs::exists(want));
  EXPECT_EQ(app.call_err("ai_model_download", {{"modelId", "nope"}}), "Invalid input: unknown model id: nope");
}

TEST(AiPlatformE2e, MissingRuntimeLibraryLeavesTheRestWorking) {
  E2eOptions opts;
  opts.env = {{"GLIMMERDECK_ONNXRUNTIME", "/nonexistent/libonnxruntime.so.1"}};
  E2eApp app(opts);
  EXPECT_EQ(app.call("ai_capabilities")["onnx_runtime_available"], false);
  EXPECT_EQ(app.call("ai_queue_stats"), json::parse(R"({"pending":0,"running":0,"done":0,"failed":0})"));
  // A second start without the override shows that the false above came from the path.
  E2eApp normal;
  EXPECT_EQ(normal.call("ai_capabilities")["onnx_runtime_available"], true);
}

// Polls the library file until the job has the status (the worker runs on its own).
std::string wait_status(const fs::path& db_path, std::int64_t job, const std::string& want) {
  std::string status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // On a time-out the last status read is returned, so the caller's failed comparison shows where
  // the job stood.
  while (std::chrono::steady_clock::now() < deadline) {
    db::Connection c(db_path);
    c.execute_batch("PRAGMA busy_timeout = 5000");
    status = *c.query_opt_text("SELECT status FROM ai_jobs WHERE id = ?1", job);
    if (status == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

TEST(AiPlatformE2e, PauseResumeAndWorkerAcrossRestart) {
  TempDir home;
  E2eOptions opts;
  opts.home = home.path();
  std::int64_t stale = 0, video = 0;
  {
    E2eApp app(opts);
    // Pausing comes first so that the worker leaves the new jobs alone while their rows are
    // edited.
    EXPECT_TRUE(app.call("ai_queue_set_paused", {{"paused", true}}).is_null());
    EXPECT_EQ(app.call("ai_queue_is_paused"), true);
    auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
    // Rows as an import would leave them, written while the queue is paused.
    db::Connection c(app.db_path());
    c.execute_batch("PRAGMA busy_timeout = 5000");
    c.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('v', ?1, '/m/clip.MP4', 'clip.MP4', 1)",
              lib);
    std::int64_t photo = c.last_insert_rowid();
    // One photo times two kinds makes two jobs.
    EXPECT_EQ(app.call("ai_enqueue_kind", {{"kinds", json::array({"faces", "custom"})}, {"photoIds", json::array({photo})}}), 2);
    video = c.query_i64("SELECT id FROM ai_jobs WHERE kind = 'faces'");
    stale = c.query_i64("SELECT id FROM ai_jobs WHERE kind = 'custom'");
    // As if a run had been killed in the middle of this job.
    c.execute("UPDATE ai_jobs SET status = 'running' WHERE id = ?1", stale);
    EXPECT_EQ(app.call("ai_queue_stats"), json::parse(R"({"pending":1,"running":1,"done":0,"failed":0})"));
    app.kill();
  }
  E2eApp again(opts);
  EXPECT_EQ(again.call("ai_queue_is_paused"), false);  // the flag is not stored
  EXPECT_EQ(wait_status(again.db_path(), video, "skipped"), "skipped");
  EXPECT_EQ(wait_status(again.db_path(), stale, "done"), "done");
  // Clearing counts the skipped job as well as the done one.
  EXPECT_EQ(again.call("ai_queue_clear_done"), 2);
  EXPECT_EQ(again.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
