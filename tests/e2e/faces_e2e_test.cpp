// Faces through the real program: face jobs run by the background worker
// with the fixture models, then clustering, the person commands and crops.
#include <array>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/connection.h"
#include "imaging/decode.h"
#include "support/e2e.h"
#include "support/face_photos.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the whole chain in order: models, photos, jobs, clustering, names, crops. Every photo holds
// one red and one blue face, so 11 photos should give 22 faces and two persons of 11 faces each.
TEST(FacesE2e, WorkerFindsFacesClusteringMakesPersonsAndNamesSurvive) {
  E2eApp app;
  TempDir dir;
  fs::path models = dir.path() / "models";
  fs::create_directories(models);
  // The fixture models are copied under other file names, and the setting below points the program
  // at their folder before any job is queued.
  fs::copy_file(GD_FIXTURE_MODELS_DIR "/det_two.onnx", models / "retinaface.onnx");
  fs::copy_file(GD_FIXTURE_MODELS_DIR "/emb_mean.onnx", models / "arcface.onnx");
  app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});
  const auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();

  db::Connection c(app.db_path());
  // The background worker writes to the same database, so the test's connection waits up to 5
  // seconds for a lock instead of failing at once.
  c.execute_batch("PRAGMA busy_timeout = 5000");
  json ids = json::array();
  for (int i = 0; i < 11; ++i) {
    fs::path file = two_face_photo(dir.path() / fmt::format("p{}.png", i), {255, 0, 0}, {0, 0, 255});
    c.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)",
              fmt::format("f{}", i), lib, file.string(), file.filename().string());
    ids.push_back(c.last_insert_rowid());
  }
  EXPECT_EQ(app.call("ai_enqueue_kind", {{"kinds", json::array({"faces"})}, {"photoIds", ids}}), 11);
  // The loop ends when no job is pending or running, or after two minutes. The assertion after it
  // counts only finished jobs, so a timeout and a failed job both stop the test there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (c.query_i64("SELECT COUNT(*) FROM ai_jobs WHERE status IN ('pending', 'running')") > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(c.query_i64("SELECT COUNT(*) FROM ai_jobs WHERE status = 'done'"), 11);
  EXPECT_EQ(c.query_i64("SELECT COUNT(*) FROM faces WHERE length(embedding) = 12"), 22);

  // The first run assigns all 22 faces. The run after the naming answers 11: the named person
  // keeps its faces, and only the others are grouped again.
  EXPECT_EQ(app.call("ai_cluster_faces_now"), 22);
  json persons = app.call("ai_list_persons");
  ASSERT_EQ(persons.size(), 2u);
  EXPECT_EQ(persons[0]["face_count"], 11);
  EXPECT_EQ(persons[1]["face_count"], 11);

  // Name the person whose cover is a left (red) face; a new run keeps it.
  const std::int64_t cover = persons[0]["cover_face_id"];
  // Id and cover are taken out now, because persons is overwritten by the second list.
  const std::int64_t named = persons[0]["id"];
  app.call("ai_name_person", {{"personId", named}, {"name", "Red"}});
  EXPECT_EQ(app.call("ai_cluster_faces_now"), 11);
  persons = app.call("ai_list_persons");
  ASSERT_EQ(persons.size(), 2u);
  // The list may come back in another order, so the named person is searched for by id, name and
  // count together.
  bool kept = false;
  for (const auto& p : persons) kept = kept || (p["id"] == named && p["name"] == "Red" && p["face_count"] == 11);
  EXPECT_TRUE(kept) << persons.dump();

  // Each face of the cover's photo crops to its own colour: red on the left,
  // blue on the right.
  auto faces = c.prepare("SELECT id, bbox FROM faces WHERE photo_id = (SELECT photo_id FROM faces WHERE id = ?1)");
  faces.bind(1, cover);
  // The rows are read to the end before the program is called again for the crops.
  std::vector<std::pair<std::int64_t, json>> boxes;
  while (faces.step()) boxes.emplace_back(faces.get_i64(0), json::parse(faces.get_text(1)));
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& [face, box] : boxes) {
    // The box is in fractions of the picture, so a left edge below 0.5 means the left, red face.
    const bool left = box[0].get<double>() < 0.5;
    json crop = app.call("ai_face_crop", {{"faceId", face}, {"size", 32}});
    imaging::Image img = imaging::decode_file(crop.get<std::string>());
    ASSERT_EQ(img.width, 32u);
    // The centre pixel of the 32 × 32 crop. The offset uses the image's channel count, and only
    // the first three values are compared.
    const std::uint8_t* mid = img.row(16) + 16 * img.channels;
    const std::array<int, 3> got{mid[0], mid[1], mid[2]};
    if (left) {
      // The wide limits allow for blending when the crop is scaled, yet red and blue cannot be
      // confused.
      EXPECT_TRUE(got[0] > 200 && got[1] < 60 && got[2] < 60) << "face " << face << " " << box.dump();
    } else {
      EXPECT_TRUE(got[2] > 200 && got[0] < 60 && got[1] < 60) << "face " << face << " " << box.dump();
    }
  }
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
