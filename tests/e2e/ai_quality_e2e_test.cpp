// Quality scores through the real program: scoring one photo on demand and
// picking the best photo of a burst.
#include <filesystem>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "imaging/encode.h"
#include "support/e2e.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the scoring command on a generated image and follows the result into the burst choice. Both
// photos are inserted straight into the program's database with burst id 5, but only the first is
// ever scored. The same burst query is then asked before scoring, after it, and after the scored
// photo is marked deleted.
TEST(AiQualityE2e, ScorePhotoAndBestOfBurst) {
  E2eApp app;
  auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
  const fs::path grey = app.home() / "grey.png";
  imaging::Image img{320, 240, 3, {}};
  // Every byte is 128, a flat image without edges, which is why the sharpness expected below is
  // 0.0.
  img.pixels.assign(img.stride() * img.height, 128);
  imaging::write_image_file(grey, img);

  db::Connection c(app.db_path());
  c.execute_batch("PRAGMA busy_timeout = 5000");
  auto add = [&](const std::string& uuid, const fs::path& path, std::int64_t burst) {
    c.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, burst_id) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
        uuid, lib, path.string(), path.filename().string(), burst);
    return c.last_insert_rowid();
  };
  std::int64_t scored = add("a", grey, 5);
  std::int64_t unscored = add("b", app.home() / "other.png", 5);
  (void)unscored;

  EXPECT_TRUE(app.call("ai_best_of_burst", {{"burstId", 5}}).is_null());
  auto reply = app.request("ai_score_photo", {{"photoId", scored}});
  // Searching the raw reply pins the key order and number formatting, such as 0.0.
  EXPECT_NE(reply.raw.find(R"({"aesthetic":4.5,"sharpness":0.0,"exposure":1.0,"composite":0.4})"), std::string::npos)
      << reply.raw;
  EXPECT_EQ(c.query_i64("SELECT COUNT(*) FROM quality_scores WHERE photo_id = ?1", scored), 1);
  EXPECT_EQ(app.call("ai_best_of_burst", {{"burstId", 5}}), scored);
  EXPECT_EQ(app.call_err("ai_score_photo", {{"photoId", scored + 1000}}), "Database error: Query returned no rows");

  c.execute("UPDATE photos SET deleted_at = '2024-01-01 00:00:00' WHERE id = ?1", scored);
  // The remaining photo has no score, so the answer returns to null.
  EXPECT_TRUE(app.call("ai_best_of_burst", {{"burstId", 5}}).is_null());
}

}  // namespace
}  // namespace glimmerdeck::testkit
