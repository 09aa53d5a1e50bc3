// The faces job through the AI worker with the registered analyses.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_fixture.h"
#include "ai/faces/detect.h"
#include "ai/queue/worker.h"
#include "imaging/encode.h"
#include "support/face_photos.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck::ai {
namespace {

namespace fs = std::filesystem;

class FacesJobTest : public ::testing::Test {
 protected:
  // Installs the detector together with the averaging embedder and points the setting at their
  // folder. The UPDATE changes only an existing row, so the settings key must already be there.
  void use_models(const std::string& detector) {
    fs::path models = db.dir() / "models";
    fs::create_directories(models);
    fs::copy_file(testkit::fixture_model(detector), models / "retinaface.onnx", fs::copy_options::overwrite_existing);
    fs::copy_file(testkit::fixture_model("emb_mean.onnx"), models / "arcface.onnx",
                  fs::copy_options::overwrite_existing);
    auto c = db.db().lock();
    c->execute("UPDATE settings SET value = ?1 WHERE key = 'ai.models_dir'", models.string());
  }
  // Each call gives a fresh worker with the registered analyses and a throttle that does nothing.
  // The default of 50 is well above the three face jobs of the first test.
  AiWorker worker(std::uint64_t recluster_every = 50) {
    AnalysisTable table;
    register_ai_analyses(table);
    WorkerOptions o;
    o.throttle = [] {};
    o.recluster_every = recluster_every;
    return AiWorker(db.handle(), std::move(table), o);
  }
  std::int64_t count(const std::string& sql) {
    auto c = db.db().lock();
    return c->query_i64(sql);
  }
  testkit::AiDb db;
};

TEST_F(FacesJobTest, StoresFacesKeepsThemOnBadPhotosAndFailsWithoutDetector) {
  std::int64_t good = db.add_photo(testkit::two_face_photo(db.dir() / "a.png", {255, 0, 0}, {0, 255, 0}).string());
  fs::path bad_file = db.dir() / "bad.jpg";
  file_safety::write_file_atomic(bad_file, std::vector<std::uint8_t>{'x'});
  std::int64_t bad = db.add_photo(bad_file.string());
  {
    auto c = db.db().lock();
    c->execute("INSERT INTO faces (photo_id, bbox, confidence, embedding) VALUES (?1, '[0.1,0.1,0.1,0.1]', 0.9, x'')",
               bad);
  }

  // Runs before use_models, so the detector cannot be found yet.
  std::int64_t no_model = db.add_job(good, "faces");
  worker().run_pass();
  EXPECT_EQ(db.status_of(no_model), "failed");
  EXPECT_EQ(db.error_of(no_model), "Other: retinaface.onnx not found");

  use_models("det_two.onnx");
  std::int64_t ok = db.add_job(good, "faces");
  std::int64_t broken = db.add_job(bad, "faces");
  worker().run_pass();
  EXPECT_EQ(db.status_of(ok), "done");
  EXPECT_EQ(db.status_of(broken), "failed");
  EXPECT_EQ(db.error_of(broken).rfind("Image error: ", 0), 0u) << db.error_of(broken);
  // The photo failed to decode, and its earlier face must outlive the failed job.
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE photo_id = " + std::to_string(bad)), 1);  // kept
  auto c = db.db().lock();
  auto st = c->prepare("SELECT bbox, confidence, length(embedding) FROM faces WHERE photo_id = ?1 ORDER BY id");
  st.bind(1, good);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), bbox_text({0.1f, 0.1f, 0.4f - 0.1f, 0.5f - 0.1f}));
  // Three floats of four bytes, one per colour channel.
  EXPECT_EQ(st.get_i64(2), 12);
  ASSERT_TRUE(st.step());
  // The subtraction must be written out: 0.9f - 0.6f is about 0.29999995, which prints differently
  // from 0.3f.
  EXPECT_EQ(st.get_text(0), bbox_text({0.6f, 0.1f, 0.9f - 0.6f, 0.5f - 0.1f}));
  EXPECT_FALSE(st.step());
}

// Ten photos with a red face on the left and a blue one on the right give 20 faces. The tenth
// finished job reaches the limit of 10, and clustering must then form exactly two persons with no
// face left over.
TEST_F(FacesJobTest, EnoughFinishedFaceJobsReclusterIntoPersons) {
  use_models("det_two.onnx");
  for (int i = 0; i < 10; ++i) {
    auto file = db.dir() / ("p" + std::to_string(i) + ".png");
    db.add_job(db.add_photo(testkit::two_face_photo(file, {255, 0, 0}, {0, 0, 255}).string()), "faces");
  }
  // The worker is kept in a variable because its finished-job count is read after the pass.
  AiWorker w = worker(10);
  w.run_pass();
  EXPECT_EQ(w.face_jobs_done(), 10u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM persons"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 0);
  // The text prefix picks the left faces by their x of 0.1. All ten must share one person, which
  // shows the grouping follows colour and not the photo.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT person_id) FROM faces WHERE bbox LIKE '[0.1,%'"), 1);
}

}  // namespace
}  // namespace glimmerdeck::ai
