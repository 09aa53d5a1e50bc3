// The worker's analyses see a photo as it is shown: a portrait stored
// sideways (EXIF orientation 6) whose upright top half is red and bottom half
// blue. The fixture models read only the top half of their input, so a
// sideways decode (half red, half blue up there) answers otherwise.
#include <map>

#include <gtest/gtest.h>

#include "ai/aesthetic/quality.h"
#include "ai/clip/encoders.h"
#include "ai/clip/index.h"
#include "ai/queue/analysis.h"
#include "ai/scene_tag/scene_tag.h"
#include "search_fixture.h"
#include "thumbnails/opener.h"

namespace glimmerdeck::ai {
namespace {

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

class UprightAnalyses : public ::testing::Test {
 protected:
  void SetUp() override {
    set_scene_prompt_cache_for_tests({});
    models.clip();
    models.link("yolo_red_top.onnx", "yolov8n.onnx");
    register_ai_analyses(table);
    photo = db.add_photo(testkit::write_red_top_portrait(db.dir() / "portrait.jpg").string());
  }
  void TearDown() override { set_scene_prompt_cache_for_tests({}); }

  void run(const char* kind) {
    const AnalysisFn* fn = table.find(kind);
    ASSERT_NE(fn, nullptr) << kind;
    const AiJob job{1, photo, kind, (db.dir() / "portrait.jpg").string()};
    EXPECT_EQ((*fn)(PassContext{models.path()}, db.db(), job), AnalysisResult::Done) << kind;
  }

  testkit::AiDb db;
  testkit::ModelsDir models;
  AnalysisTable table;
  std::int64_t photo = 0;
};

// Upright, the top is red: the image vector points where the text "red"
// does (about 1) and away from "blue"; sideways it would sit between the two
// (about 0.5 and 0.6), and the scene tags would add "ocean".
TEST_F(UprightAnalyses, ClipAndSceneTagsSeeTheRedTop) {
  run("clip");
  std::vector<float> stored;
  {
    auto c = db.db().lock();
    auto st = c->prepare("SELECT embedding FROM clip_embeddings WHERE photo_id = ?1");
    st.bind(1, photo);
    ASSERT_TRUE(st.step());
    stored = decode_embedding(st.get_blob(0));
  }
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_GT(dot(stored, embed_text_clip("red", models.path())), 0.95f);
  EXPECT_LT(dot(stored, embed_text_clip("blue", models.path())), 0.0f);

  run("scene_tag");
  auto c = db.db().lock();
  auto tags = c->prepare(
      "SELECT t.name, pt.confidence FROM photo_tags pt JOIN tags t ON t.id = pt.tag_id WHERE pt.photo_id = ?1");
  tags.bind(1, photo);
  std::map<std::string, double> found;
  while (tags.step()) found[tags.get_text(0)] = tags.get_f64(1);
  ASSERT_TRUE(found.count("beach")) << "the red prompt";
  EXPECT_GT(found["beach"], 0.95);
  EXPECT_FALSE(found.count("ocean")) << "the blue prompt";
}

// The fixture detector scores a dog by red minus blue over the top half:
// about 0.75 upright (the letterbox's grey bars hold the rest), 0 sideways.
TEST_F(UprightAnalyses, ObjectsSeeTheRedTop) {
  run("objects");
  auto c = db.db().lock();
  auto st = c->prepare("SELECT label, confidence FROM detections WHERE photo_id = ?1");
  st.bind(1, photo);
  ASSERT_TRUE(st.step()) << "no detection";
  EXPECT_EQ(st.get_text(0), "dog");
  EXPECT_NEAR(st.get_f64(1), 0.75, 0.02);
  EXPECT_FALSE(st.step());
}

// Sharpness and exposure do not change when a picture is turned, but the
// measuring copy must be turned whole: read with the sideways copy's row
// length, the red square of this portrait (on grey) would be torn into
// stripes. (The red-top portrait cannot show that: its one edge falls on a
// row boundary either way.)
TEST_F(UprightAnalyses, QualityScoresTheUprightPicture) {
  const auto path = testkit::write_sideways_portrait(db.dir() / "square.jpg");
  const AiJob job{2, db.add_photo(path.string()), "quality", path.string()};
  EXPECT_EQ((*table.find("quality"))(PassContext{models.path()}, db.db(), job), AnalysisResult::Done);
  const QualityScore upright = score_image_quality(thumbnails::open_upright(path));
  auto c = db.db().lock();
  auto st = c->prepare("SELECT sharpness, exposure FROM quality_scores WHERE photo_id = ?1");
  st.bind(1, job.photo_id);
  ASSERT_TRUE(st.step());
  EXPECT_NEAR(st.get_f64(0), upright.sharpness, 0.01);
  EXPECT_NEAR(st.get_f64(1), upright.exposure, 0.01);
}

}  // namespace
}  // namespace glimmerdeck::ai
