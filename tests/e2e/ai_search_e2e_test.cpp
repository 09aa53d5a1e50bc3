// AI search and tagging through the real program: the worker embeds and
// detects, semantic search ranks, tags and things are listed, the prompt
// cache shows in the capabilities report.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "imaging/encode.h"
#include "support/clip_models.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path solid(const fs::path& dir, const std::string& name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  imaging::Image img{320, 320, 3, {}};
  img.pixels.resize(img.stride() * img.height);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  imaging::write_image_file(dir / name, img);
  return dir / name;
}

TEST(AiSearchE2e, WorkerSearchAndTags) {
  E2eApp app;
  const fs::path models = app.home() / "models";
  testkit::install_clip_models(models);
  fs::create_symlink(fs::path(GD_FIXTURE_MODELS_DIR) / "yolo_dense.onnx", models / "yolov8n.onnx");
  app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});

  auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
  db::Connection c(app.db_path());
  c.execute_batch("PRAGMA busy_timeout = 5000");
  auto add = [&](const fs::path& path) {
    c.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)",
              path.filename().string(), lib, path.string(), path.filename().string());
    return c.last_insert_rowid();
  };
  const auto red = add(solid(app.home(), "one.png", 255, 0, 0));
  const auto blue = add(solid(app.home(), "two.png", 0, 0, 255));

  EXPECT_EQ(app.call("ai_reindex_clip"), 2);
  app.call("ai_enqueue_kind", {{"kinds", {"objects"}}, {"photoIds", {red, blue}}});
  // The worker claims, embeds, detects and tags; the clip jobs add scene_tag jobs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  json stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = app.call("ai_queue_stats");
    if (stats["pending"] == 0 && stats["running"] == 0 && stats["done"].get<int>() >= 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(stats["failed"], 0) << stats.dump();
  EXPECT_EQ(c.query_i64("SELECT COUNT(*) FROM clip_embeddings"), 2);

  auto found = app.call("ai_semantic_search", {{"query", "Red"}});
  ASSERT_TRUE(found.is_array());
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0][0], red);
  EXPECT_GT(found[0][1].get<double>(), found[1][1].get<double>());
  EXPECT_TRUE(app.call("ai_semantic_search", {{"query", "Red"}, {"k", 0}}).empty());

  auto things = app.call("ai_list_things");
  ASSERT_FALSE(things.empty());
  EXPECT_EQ(app.call("ai_photos_with_label", {{"label", "dog"}}), json({blue, red}));
  auto tags = app.call("ai_photo_tags", {{"photoId", red}}).dump();
  EXPECT_NE(tags.find(R"("name":"dog")"), std::string::npos) << tags;
  EXPECT_NE(tags.find(R"("name":"beach")"), std::string::npos) << tags;  // the scene tag of a red photo
  auto listed = app.call("ai_list_ai_tags");
  ASSERT_FALSE(listed.empty());
  const auto tag_id = listed[0]["id"].get<std::int64_t>();
  EXPECT_TRUE(app.call("ai_remove_ai_tag", {{"photoId", red}, {"tagId", tag_id}}).is_null());

  EXPECT_EQ(app.call("ai_build_scene_embeddings"), 71);
  EXPECT_EQ(app.call("ai_capabilities")["scene_tag_loaded"], true);
  EXPECT_EQ(app.call("ai_scene_tag_library"), 2);
  EXPECT_NE(app.call_err("ai_semantic_search", {{"k", 5}}).find("query"), std::string::npos);
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Adds `count` photos with embeddings of `dim` floats in one transaction:
// spread evenly over every direction, from a fixed seed.
void add_embedded_photos(db::Connection& c, std::int64_t lib, int count, int dim) {
  db::Transaction tx(c, db::Transaction::Mode::Immediate);
  c.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?2)\n"
      "INSERT INTO photos (uuid, library_id, path, filename, size_bytes)\n"
      "SELECT 's' || i, ?1, '/stored/n' || i || '.jpg', 'n' || i || '.jpg', 1 FROM n",
      lib, count);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> v(static_cast<std::size_t>(dim));
  auto emb = c.prepare(
      "INSERT INTO clip_embeddings (photo_id, embedding)\n"
      "SELECT id, ?2 FROM photos WHERE uuid = ?1");
  for (int i = 0; i < count; ++i) {
    for (auto& x : v) x = normal(rng);
    emb.reset();
    emb.bind(1, "s" + std::to_string(i));
    emb.bind_blob(2, v.data(), v.size() * sizeof(float));  // little-endian floats, as stored
    emb.exec();
  }
  tx.commit();
}

// Holds the program's start-up index build at its test latch (after its
// snapshot read) while the FIFO's writing end is open.
class BuildLatch {
 public:
  explicit BuildLatch(const fs::path& dir) : path_(dir / "build-latch") {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  }
  ~BuildLatch() { release(); }
  std::pair<std::string, std::string> env() const { return {"GLIMMERDECK_TEST_CLIP_BUILD_LATCH", path_.string()}; }
  // Waits until the build holds the latch.
  void wait_held(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the build never reached its latch");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (::write(fd_, "x", 1) != 1) throw std::runtime_error("latch write failed");
  }
  // Lets the build go on.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The start-up build of the image index over a large table never holds the
// main connection: with the build held at its latch (so it cannot end), the
// program's first answer and every command after it arrive, and a clip job's
// vector stored during the build is found by the search after it. How long
// those answers take is the start-up bench's figure.
TEST(AiSearchE2e, StartupIndexBuildLeavesCommandsFree) {
  TempDir home;
  std::int64_t lib = 0;
  fs::path db_path;
  {
    E2eApp app({.home = home.path()});
    lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
    db_path = app.db_path();
    app.close();
  }
  const fs::path models = home.path() / "models";
  testkit::install_clip_models(models);
  std::int64_t red = 0;
  {
    db::Connection c(db_path);
    c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('ai.models_dir', ?1)", models.string());
    // Three floats each, as the fixture encoders give. The red photo gets
    // close neighbours, as in a real library, and only it points exactly
    // where the text "Red" does. (A lone vector far from all others can be
    // left without a way in to it by the graph's neighbour pruning, and then
    // no search finds it.)
    add_embedded_photos(c, lib, 50000, 3);
    const fs::path red_file = solid(home.path(), "one.png", 255, 0, 0);
    c.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('red', ?1, ?2, 'one.png', 1)",
              lib, red_file.string());
    red = c.last_insert_rowid();
    c.execute("INSERT INTO ai_jobs (photo_id, kind, status) VALUES (?1, 'clip', 'pending')", red);
  }
  BuildLatch latch(home.path());
  const auto t0 = std::chrono::steady_clock::now();
  E2eApp app({.home = home.path(), .env = {latch.env()}});
  // The first request goes out at once; its answer cannot wait for the build,
  // which stays at its latch until this test lets it go.
  Reply first = app.wait_reply(app.send("settings_get", {{"key", "ai.models_dir"}}), std::chrono::seconds(60));
  EXPECT_TRUE(first.ok) << first.raw;
  std::cout << "first answer " << ms(std::chrono::steady_clock::now() - t0) << " ms after the start\n";
  latch.wait_held(std::chrono::seconds(120));
  // Held after its snapshot, with the index's lock: commands answer meanwhile.
  ASSERT_EQ(app.call("test_clip_index_state"), "building");
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"settings_get", {{"key", "ai.models_dir"}}},
           {"query_photos_page", {{"filter", json::object()}, {"cursor", nullptr}}},
           {"ai_queue_stats", json::object()}}) {
    Reply r = app.request(cmd, args);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.raw;
  }
  EXPECT_EQ(app.call("test_clip_index_state"), "building");
  latch.release();

  // The clip job embeds the red photo (during the build, or after it).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  json stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = app.call("ai_queue_stats");
    if (stats["pending"] == 0 && stats["running"] == 0 && stats["done"].get<int>() >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stats["failed"], 0) << stats.dump();
  auto found = app.call("ai_semantic_search", {{"query", "Red"}, {"k", 5}});
  ASSERT_TRUE(found.is_array());
  // The graph is built on several threads, so its shape (and the order of
  // near-equal neighbours) varies from run to run: the red photo is among
  // the nearest, scored by its own vector (10 × a similarity near 1).
  bool red_found = false;
  for (const auto& hit : found)
    if (hit[0] == red) {
      red_found = true;
      EXPECT_GT(hit[1].get<double>(), 9.0) << found.dump();
    }
  EXPECT_TRUE(red_found) << found.dump();
}

// A home whose library holds no embeddings, with a models folder set: the
// same start-up and exit with nothing to build, the figure the big library's
// times are held to.
fs::path small_home(const fs::path& root) {
  E2eApp app({.home = root});
  const fs::path models = root / "models";
  testkit::install_clip_models(models);
  app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});
  app.close();
  return root;
}

std::chrono::steady_clock::duration timed_invoke(const fs::path& home, const std::vector<std::string>& args,
                                                 RunResult* result = nullptr) {
  const auto t0 = std::chrono::steady_clock::now();
  RunResult r = run_glimmerdeck(args, E2eOptions{.home = home});
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (result) *result = std::move(r);
  return took;
}

// Nothing waits for the index at exit, on a library of 100,000 embeddings
// with a models folder set: `invoke` never starts the build, and the host
// stops its build (and the scene prompts) when its input ends. Each time is
// held to the same step on a library with nothing to build, measured right
// before and right after it: a build waited for (seconds) is many times
// that, a busy machine slows both alike.
TEST(AiSearchE2e, NothingWaitsForTheIndexAtExit) {
  TempDir home, small;
  {
    E2eApp app({.home = home.path()});
    const auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
    const fs::path models = home.path() / "models";
    testkit::install_clip_models(models);
    app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});
    db::Connection c(app.db_path());
    c.execute_batch("PRAGMA busy_timeout = 5000");
    add_embedded_photos(c, lib, 100000, 64);
    app.close();
  }
  small_home(small.path());
  constexpr int kTimes = 5;

  const std::vector<std::string> get = {"invoke", "settings_get", R"({"key":"ai.models_dir"})"};
  const auto before = timed_invoke(small.path(), get);
  const auto invoke_took = timed_invoke(home.path(), get);
  const auto after = timed_invoke(small.path(), get);
  std::cout << "invoke settings_get took " << ms(invoke_took) << " ms; with nothing to build " << ms(before) << " and "
            << ms(after) << " ms\n";
  EXPECT_LT(invoke_took, kTimes * std::max(before, after));
  // Asked of the invoking process itself: it started no build.
  RunResult state;
  timed_invoke(home.path(), {"invoke", "test_clip_index_state"}, &state);
  EXPECT_EQ(json::parse(state.out), "none") << state.out;

  // The host ends while its build runs: the latch lets the test know the
  // build has read the table, and its release lets the graph start.
  auto host_close = [](const fs::path& root, bool latched) {
    std::optional<BuildLatch> latch;
    if (latched) latch.emplace(root);
    E2eApp app({.home = root, .env = latch ? std::vector{latch->env()} : std::vector<std::pair<std::string, std::string>>{}});
    if (latch) {
      latch->wait_held(std::chrono::seconds(120));
      latch->release();
      std::cout << "index state at the end of input: " << app.call("test_clip_index_state") << "\n";
    } else {
      app.call("settings_get", {{"key", "ai.models_dir"}});
    }
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(app.close(), 0);
    return std::chrono::steady_clock::now() - t1;
  };
  const auto close_before = host_close(small.path(), false);
  const auto close_took = host_close(home.path(), true);
  const auto close_after = host_close(small.path(), false);
  std::cout << "the host ended " << ms(close_took) << " ms after its input closed; with nothing to build "
            << ms(close_before) << " and " << ms(close_after) << " ms\n";
  EXPECT_LT(close_took, kTimes * std::max(close_before, close_after));
}

}  // namespace
}  // namespace glimmerdeck::testkit
