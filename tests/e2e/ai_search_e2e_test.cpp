// AI search and tagging through the real program: the worker embeds and
// detects, semantic search ranks, tags and things are listed, the prompt
// cache shows in the capabilities report.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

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

// How long the program takes from its start to its first answer.
struct FirstAnswer {
  std::chrono::steady_clock::duration took;
  Reply reply;
};
FirstAnswer first_answer(E2eApp& app, std::chrono::steady_clock::time_point started) {
  const auto id = app.send("settings_get", {{"key", "ai.models_dir"}});
  Reply r = app.wait_reply(id, std::chrono::seconds(60));
  return {std::chrono::steady_clock::now() - started, std::move(r)};
}

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The start-up build of the image index over a large table never holds the
// main connection: the program answers as soon after its start as it does
// over an empty table, commands sent while the build runs answer at once, and
// a clip job's vector stored during the build is found by the search after it.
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
  // The same start on the migrated library with no embeddings: what every
  // start costs before the index matters (loading, the database, the threads).
  std::chrono::steady_clock::duration plain{};
  {
    const auto t0 = std::chrono::steady_clock::now();
    E2eApp app({.home = home.path()});
    plain = first_answer(app, t0).took;
    app.close();
  }
  const fs::path models = home.path() / "models";
  testkit::install_clip_models(models);
  constexpr int kStored = 50000;
  std::int64_t red = 0;
  {
    db::Connection c(db_path);
    db::Transaction tx(c, db::Transaction::Mode::Immediate);
    c.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('ai.models_dir', ?1)", models.string());
    // Three floats each, as the fixture encoders give, spread evenly over
    // every direction. The red photo gets close neighbours, as in a real
    // library, and only it points exactly where the text "Red" does. (A
    // lone vector far from all others can be left without a way in to it by
    // the graph's neighbour pruning, and then no search finds it.)
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    auto photo = c.prepare("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)");
    auto emb = c.prepare("INSERT INTO clip_embeddings (photo_id, embedding) VALUES (?1, ?2)");
    for (int i = 0; i < kStored; ++i) {
      const std::string name = "n" + std::to_string(i) + ".jpg";
      photo.reset();
      photo.bind_all("s" + std::to_string(i), lib, "/stored/" + name, name);
      photo.exec();
      const float v[3] = {normal(rng), normal(rng), normal(rng)};
      emb.reset();
      emb.bind(1, c.last_insert_rowid());
      emb.bind_blob(2, v, sizeof v);  // little-endian floats, as stored
      emb.exec();
    }
    const fs::path red_file = solid(home.path(), "one.png", 255, 0, 0);
    photo.reset();
    photo.bind_all("red", lib, red_file.string(), "one.png");
    photo.exec();
    red = c.last_insert_rowid();
    c.execute("INSERT INTO ai_jobs (photo_id, kind, status) VALUES (?1, 'clip', 'pending')", red);
    tx.commit();
  }

  const auto t0 = std::chrono::steady_clock::now();
  E2eApp app({.home = home.path()});
  // Timed from the process start: the build starts before the program reads
  // its first request, and must not delay the answer.
  const FirstAnswer first = first_answer(app, t0);
  EXPECT_TRUE(first.reply.ok) << first.reply.raw;
  std::cout << "first answer " << ms(first.took) << " ms after the start (" << ms(plain)
            << " ms over an empty table)\n";
  // 0.1 s on top of a plain start; a start under a loaded machine's noise may
  // take as long again.
  EXPECT_LT(first.took, plain * 2 + std::chrono::milliseconds(100))
      << ms(first.took) << " ms against " << ms(plain) << " ms over an empty table";

  // Only while the build runs, as its own state says before and after.
  ASSERT_EQ(app.call("test_clip_index_state"), "building") << "the build ended before the commands were sent";
  std::chrono::steady_clock::duration longest{};
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"settings_get", {{"key", "ai.models_dir"}}},
           {"query_photos_page", {{"filter", json::object()}, {"cursor", nullptr}}},
           {"settings_get", {{"key", "ai.models_dir"}}}}) {
    const auto t = std::chrono::steady_clock::now();
    Reply r = app.request(cmd, args);
    longest = std::max(longest, std::chrono::steady_clock::now() - t);
    EXPECT_TRUE(r.ok) << cmd << ": " << r.raw;
  }
  ASSERT_EQ(app.call("test_clip_index_state"), "building") << "the build ended while the commands ran";
  std::cout << "longest command during the build " << ms(longest) << " ms\n";
  EXPECT_LT(longest, plain + std::chrono::milliseconds(100)) << ms(longest) << " ms";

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

}  // namespace
}  // namespace glimmerdeck::testkit
