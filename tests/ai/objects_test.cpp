// Object detection: both output layouts, thresholds, ties, clamping, per-label
// suppression, shape errors, the fixture detectors, storing and the reads.
#include <functional>

#include <gtest/gtest.h>

#include "ai/objects/objects.h"
#include "core/error.h"
#include "search_fixture.h"

namespace glimmerdeck::ai {
namespace {

// Only AppError is caught and turned into its printed text, prefix included, so a test can compare
// the whole message. Another exception type passes through and fails the test, and a call that
// does not throw yields a marker that matches no expected error.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "<no error>";
}

// 84 values per candidate: four for the box, then 80 class scores. Candidates left at zero score
// stay below the threshold and do not show up in the result.
std::vector<float> dense(std::size_t n) { return std::vector<float>(84 * n, 0.0f); }
// Values are stored attribute by attribute, so value k of candidate i sits at k * n + i and not
// next to its siblings. The box is centre x, centre y, width and height in pixels of a 640 square.
void candidate(std::vector<float>& v, std::size_t n, std::size_t i, std::array<float, 4> box, std::size_t cls,
               float score) {
  for (std::size_t k = 0; k < 4; ++k) v[k * n + i] = box[k];
  v[(4 + cls) * n + i] = score;
}

// The pointer refers into the vector passed in, so that vector must outlive its use. Null means
// the label is absent, which is why the tests assert before they dereference.
const Detection* find(const std::vector<Detection>& d, const std::string& label) {
  for (const auto& x : d)
    if (x.label == label) return &x;
  return nullptr;
}

TEST(ObjectDecode, DenseLayout) {
  // 1000 candidates are refused as an unsupported shape in the next test; this is one more.
  const std::size_t n = 1001;
  auto v = dense(n);
  candidate(v, n, 0, {100, 100, 40, 40}, 0, 0.35f);    // passes exactly
  candidate(v, n, 1, {300, 300, 40, 40}, 14, 0.3499f);  // dropped
  candidate(v, n, 2, {630, 5, 40, 20}, 2, 0.5f);        // clamped on two sides
  // candidate() sets one class score per call, so the rival score is written directly. Classes 2
  // (car) and 7 (truck) now both hold 0.5.
  v[(4 + 7) * n + 2] = 0.5f;                            // tie: the lower class stays
  candidate(v, n, 3, {320, 320, 100, 100}, 16, 0.9f);
  // The boxes share 90 × 100 = 9000 of a union of 11000, an IoU of about 0.82.
  candidate(v, n, 4, {330, 320, 100, 100}, 16, 0.6f);  // same label, IoU > 0.45: suppressed
  candidate(v, n, 5, {320, 320, 100, 100}, 15, 0.7f);  // other label: kept
  const std::int64_t shape[] = {1, 84, static_cast<std::int64_t>(n)};
  const auto d = decode_yolo_output(v, shape);
  ASSERT_EQ(d.size(), 4u);
  ASSERT_TRUE(find(d, "person"));
  EXPECT_FLOAT_EQ(find(d, "person")->confidence, 0.35f);
  ASSERT_TRUE(find(d, "car"));
  const auto& car = *find(d, "car")->bbox;
  // Left edge 630 - 20 = 610. The top would be 5 - 10 = -5 and is held at 0, while the width is
  // still expected to be the full 40.
  EXPECT_FLOAT_EQ(car[0], 610.0f / 640.0f);
  EXPECT_FLOAT_EQ(car[1], 0.0f);
  EXPECT_FLOAT_EQ(car[2], 40.0f / 640.0f);
  EXPECT_FLOAT_EQ(find(d, "dog")->confidence, 0.9f);
  EXPECT_TRUE(find(d, "cat"));
  EXPECT_FALSE(find(d, "truck"));
}

TEST(ObjectDecode, EndToEndLayoutAndShapes) {
  std::vector<float> v(300 * 6, 0.0f);
  auto row = [&](std::size_t i, std::array<float, 6> r) { std::copy(r.begin(), r.end(), v.begin() + i * 6); };
  // Here a row is two corners, a score and a class. The class is cut to a whole number, so 2.7 is
  // class 2, car.
  row(0, {64, 64, 320, 320, 0.8f, 2.7f});
  row(1, {0, 0, 640, 640, 0.45f, 80.0f});
  // Just under this layout's threshold of 0.45, which is higher than the 0.35 of the dense layout.
  row(2, {0, 0, 10, 10, 0.4499f, 1.0f});
  row(3, {0, 0, 10, 10, 0.9f, -3.0f});  // negative class: 0
  const std::int64_t shape[] = {1, 300, 6};
  const auto d = decode_yolo_output(v, shape);
  ASSERT_EQ(d.size(), 3u);
  ASSERT_TRUE(find(d, "car"));
  // 320 - 64 = 256: the third value is read as a right edge. Read as a width it would give 320.
  EXPECT_FLOAT_EQ((*find(d, "car")->bbox)[2], 256.0f / 640.0f);
  EXPECT_TRUE(find(d, "unknown"));
  EXPECT_TRUE(find(d, "person"));

  std::vector<float> small(84 * 1000);
  const std::int64_t s1000[] = {1, 84, 1000};
  EXPECT_EQ(error_of([&] { decode_yolo_output(small, s1000); }), "Other: unsupported yolo shape [1, 84, 1000]");
  const std::int64_t s2d[] = {84, 1000};
  EXPECT_EQ(error_of([&] { decode_yolo_output(small, s2d); }), "Other: unexpected yolo output shape: [84, 1000]");
  // The shape claims 84 × 5000 values while the vector holds 84 × 1000, so decoding has to fail
  // before it reads past the end.
  const std::int64_t lying[] = {1, 84, 5000};  // more than the data holds
  EXPECT_NE(error_of([&] { decode_yolo_output(small, lying); }).find("dim: "), std::string::npos);
  EXPECT_EQ(object_class_name(57), "couch");
  EXPECT_EQ(object_class_name(62), "tv");
  EXPECT_EQ(object_class_name(78), "hair drier");
  EXPECT_EQ(object_class_name(79), "toothbrush");
  EXPECT_EQ(object_class_name(80), "unknown");
  EXPECT_EQ(bbox_json_text({0.0f, 0.125f, 0.5f, 1.0f}), "[0.0,0.125,0.5,1.0]");
  // Digits are the shortest that identify the float: a third ends at 0.33333334 and 0.1f prints as
  // 0.1. NaN has no JSON number, hence null.
  EXPECT_EQ(bbox_json_text({NAN, 0.1f, 1.0f / 3, 2}), "[null,0.1,0.33333334,2.0]");
}

TEST(ObjectDetect, FixtureModels) {
  testkit::ModelsDir models;
  testkit::TempDir images;
  const auto photo = testkit::solid_image(images.path(), "p.png", 400, 300, 10, 200, 10);
  // A missing folder setting and a folder without the model give the same message.
  EXPECT_EQ(error_of([&] { detect_objects(photo, std::nullopt); }), "Other: yolov8n.onnx not found");
  EXPECT_EQ(error_of([&] { detect_objects(photo, models.path()); }), "Other: yolov8n.onnx not found");
  models.link("yolo_dense.onnx", "yolov8n.onnx");
  auto d = detect_objects(photo, models.path());
  EXPECT_EQ(d.size(), 3u);  // dog (one of two), person at 0.35, car
  ASSERT_TRUE(find(d, "dog"));
  EXPECT_FLOAT_EQ(find(d, "dog")->confidence, 0.9f);
  EXPECT_TRUE(find(d, "car"));

  struct Case {
    const char* fixture;
    const char* error;
  } cases[] = {
      {"yolo_bad_1000.onnx", "Other: unsupported yolo shape [1, 84, 1000]"},
      {"yolo_bad_2d.onnx", "Other: unexpected yolo output shape: [84, 1001]"},
  };
  for (const auto& c : cases) {
    // Sessions are cached by path, so each model needs a folder of its own; relinking the name in
    // one folder could bring back the earlier session.
    testkit::ModelsDir bad;
    bad.link(c.fixture, "yolov8n.onnx");
    EXPECT_EQ(error_of([&] { detect_objects(photo, bad.path()); }), c.error);
  }
  testkit::ModelsDir e2e;
  e2e.link("yolo_e2e.onnx", "yolov8n.onnx");
  d = detect_objects(photo, e2e.path());
  EXPECT_EQ(d.size(), 2u);
  EXPECT_TRUE(find(d, "unknown"));
}

TEST(ObjectStore, ReplaceListAndLabels) {
  testkit::AiDb db;
  const auto a = db.add_photo("/a.jpg"), b = db.add_photo("/b.jpg");
  auto c = db.db().lock();
  store_detections(*c, a, {{"dog", "object", std::array<float, 4>{0, 0, 1, 1}, 0.9f},
                           {"dog", "object", std::array<float, 4>{0, 0, 1, 1}, 0.8f},  // same box text: ignored
                           {"cat", "object", std::nullopt, 0.6f}});
  store_detections(*c, b, {{"dog", "object", std::array<float, 4>{0, 0, 0.5f, 1}, 0.7f}});
  // Two rows for photo a, since its second dog has the same box text, and one for photo b.
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM detections"), 3);
  EXPECT_EQ(c->query_opt_text("SELECT bbox FROM detections WHERE photo_id = ?1 AND label = 'dog'", a),
            "[0.0,0.0,1.0,1.0]");
  auto things = list_things(*c, std::nullopt);
  ASSERT_EQ(things.size(), 2u);
  // The whole text is compared, so key order counts too. Dog comes first with two photos against
  // one for cat.
  EXPECT_EQ(things[0].dump(), R"({"label":"dog","kind":"object","photo_count":2,"cover_photo_id":)" +
                                  std::to_string(a) + "}");
  EXPECT_TRUE(list_things(*c, std::string("scene")).empty());
  EXPECT_EQ(query_photos_with_label(*c, "dog"), (std::vector<std::int64_t>{b, a}));
  EXPECT_TRUE(query_photos_with_label(*c, "Dog").empty());
  store_detections(*c, a, {});  // nothing found: earlier rows go
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM detections WHERE photo_id = ?1", a), 0);
}

}  // namespace
}  // namespace glimmerdeck::ai
