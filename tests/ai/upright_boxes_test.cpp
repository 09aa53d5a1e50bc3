// Boxes found on sideways pixels: turned into the upright frame and queued
// again once, so re-detection keeps the names of the faces.
#include <gtest/gtest.h>

#include "ai/faces/detect.h"
#include "ai/upright_boxes.h"
#include "ai_fixture.h"
#include "imaging/orientation.h"
#include "support/oriented_photo.h"

namespace glimmerdeck::ai {
namespace {

// Turns boxes given as fractions (x, y, width, height) from the stored frame into the shown one,
// first as plain arithmetic and then through requeue_sideways_boxes on a real library. That pass
// rewrites the stored boxes of a sideways photo, queues the analyses they came from and leaves a
// mark in the settings, so a second run does nothing. The last step stores a new face over the
// turned box to show that the person survives. A pass stopped early leaves no mark and can run
// again.
TEST(UprightBoxes, FractionBoxesFollowEveryOrientationCode) {
  // A box in the stored top-left corner, and where each code shows it.
  const std::array<float, 4> box{0.0f, 0.0f, 0.25f, 0.5f};
  // Code 6 maps x to 1 - y - height and y to the old x, and swaps the sides: (0, 0, 0.25, 0.5)
  // becomes (0.5, 0, 0.5, 0.25). Code 9 lies outside the EXIF range 1 to 8 and leaves the box as
  // it was.
  struct Case {
    int code;
    std::array<float, 4> want;
  } cases[] = {
      {1, {0.0f, 0.0f, 0.25f, 0.5f}},  {2, {0.75f, 0.0f, 0.25f, 0.5f}}, {3, {0.75f, 0.5f, 0.25f, 0.5f}},
      {4, {0.0f, 0.5f, 0.25f, 0.5f}},  {5, {0.0f, 0.0f, 0.5f, 0.25f}},  {6, {0.5f, 0.0f, 0.5f, 0.25f}},
      {7, {0.5f, 0.75f, 0.5f, 0.25f}}, {8, {0.0f, 0.75f, 0.5f, 0.25f}}, {9, {0.0f, 0.0f, 0.25f, 0.5f}},
  };
  // Exact comparison works because multiples of a quarter have exact float values.
  for (const Case& c : cases) EXPECT_EQ(imaging::turn_fraction_box(box, c.code), c.want) << c.code;
}

TEST(UprightBoxes, SidewaysPhotosAreTurnedAndQueuedOnceAndKeepTheirNames) {
  testkit::AiDb db;
  const auto sideways = testkit::write_sideways_portrait(db.dir() / "six.jpg");
  imaging::Image plain{8, 8, 3, std::vector<std::uint8_t>(8 * 8 * 3, 90)};
  testkit::write_jpeg_with_orientation(db.dir() / "one.jpg", plain, 1);
  const std::int64_t six = db.add_photo(sideways.string());
  const std::int64_t one = db.add_photo((db.dir() / "one.jpg").string());
  const std::int64_t bare = db.add_photo((db.dir() / "six-bare.jpg").string());  // no boxes: never read
  std::int64_t person = 0;
  {
    auto c = db.db().lock();
    c->execute("INSERT INTO persons (uuid, name) VALUES ('p1', 'Ann')");
    person = c->last_insert_rowid();
    // Both photos get the same box, so different results can come only from their orientation.
    for (std::int64_t id : {six, one}) {
      c->execute("INSERT INTO faces (photo_id, bbox, confidence, person_id, verified) VALUES (?1, ?2, 0.9, ?3, 1)",
                 id, "[0.125,0.625,0.25,0.25]", person);
    }
    c->execute("INSERT INTO ocr_text (photo_id, text, bbox) VALUES (?1, 'hi', '[0.5,0.5,0.25,0.25]')", six);
    c->execute("INSERT INTO ocr_text (photo_id, text, bbox) VALUES (?1, 'no box', NULL)", six);
    // The pass must not add a second faces job beside this one; the count below stays 1.
    c->execute("INSERT INTO ai_jobs (photo_id, kind) VALUES (?1, 'faces')", six);  // already waiting
  }
  EXPECT_EQ(requeue_sideways_boxes(db.db()), 1);
  EXPECT_EQ(db.count("photo_id = " + std::to_string(six) + " AND kind = 'faces'"), 1);
  EXPECT_EQ(db.count("photo_id = " + std::to_string(six) + " AND kind = 'ocr'"), 1);
  // The photo has no detections row, so there is no objects box to find again.
  EXPECT_EQ(db.count("photo_id = " + std::to_string(six) + " AND kind = 'objects'"), 0);
  EXPECT_EQ(db.count("photo_id IN (" + std::to_string(one) + ", " + std::to_string(bare) + ")"), 0);
  auto text = [&](const std::string& sql) {
    auto c = db.db().lock();
    return c->query_opt_text(sql).value_or("<null>");
  };
  const std::string six_faces = "SELECT bbox FROM faces WHERE photo_id = " + std::to_string(six);
  // 1 - 0.625 - 0.25 = 0.125 is the new x, and the old x, 0.125, is the new y.
  EXPECT_EQ(text(six_faces), "[0.125,0.125,0.25,0.25]");
  EXPECT_EQ(text("SELECT bbox FROM faces WHERE photo_id = " + std::to_string(one)), "[0.125,0.625,0.25,0.25]");
  EXPECT_EQ(text("SELECT bbox FROM ocr_text WHERE text = 'hi'"), "[0.25,0.5,0.25,0.25]");
  EXPECT_EQ(text("SELECT bbox FROM ocr_text WHERE text = 'no box'"), "<null>");
  EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'ai.boxes_upright'"), "1");

  // Later starts change nothing.
  EXPECT_EQ(requeue_sideways_boxes(db.db()), 0);
  EXPECT_EQ(text(six_faces), "[0.125,0.125,0.25,0.25]");
  EXPECT_EQ(db.count(), 2);

  // The queued run finds the face upright where the turned box now is: it
  // keeps Ann and her confirmation.
  FaceDetection found;
  // This is 0.001 off the turned box on each axis, so equality would not match it. The box as
  // first stored began at y = 0.625 and shares no area with this one.
  found.bbox = {0.126f, 0.124f, 0.25f, 0.25f};
  found.confidence = 0.9f;
  {
    auto c = db.db().lock();
    store_faces(*c, six, {found});
    EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM faces WHERE photo_id = ?1 AND person_id = ?2 AND verified = 1", six,
                           person),
              1);
  }
}

TEST(UprightBoxes, AStoppedPassWritesNothingAndRunsAgainLater) {
  testkit::AiDb db;
  const std::int64_t six = db.add_photo(testkit::write_sideways_portrait(db.dir() / "six.jpg").string());
  {
    auto c = db.db().lock();
    c->execute("INSERT INTO detections (photo_id, label, bbox, confidence) VALUES (?1, 'cup', '[0,0,0.5,0.5]', 0.8)",
               six);
  }
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(requeue_sideways_boxes(db.db(), stop.get_token()), 0);
  EXPECT_EQ(db.count(), 0);
  // Had the stopped pass set its mark, this call would return 0 like the repeated run in the test
  // above.
  EXPECT_EQ(requeue_sideways_boxes(db.db()), 1);
  EXPECT_EQ(db.count("kind = 'objects'"), 1);
}

}  // namespace
}  // namespace glimmerdeck::ai
