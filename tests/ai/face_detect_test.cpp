// Face detection with the fixture detectors and embedders, and storing faces.
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_fixture.h"
#include "ai/faces/detect.h"
#include "ai/faces/persons.h"
#include "core/error.h"
#include "imaging/encode.h"
#include "support/library_db.h"
#include "support/temp_home.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck::ai {
namespace {

namespace fs = std::filesystem;

// A models folder holding the named fixtures under the names the code looks for.
fs::path models_with(const fs::path& dir, const std::string& detector, const std::string& embedder = "") {
  // Both fixture names go into the folder name, so two calls in one temp directory never share a
  // folder unless the pair is the same. Otherwise an arcface.onnx left by an earlier call would
  // turn up in a folder meant to hold only a detector.
  fs::path models = dir / ("models-" + detector + "-" + embedder);
  fs::create_directories(models);
  fs::copy_file(testkit::fixture_model(detector), models / "retinaface.onnx", fs::copy_options::overwrite_existing);
  if (!embedder.empty()) {
    fs::copy_file(testkit::fixture_model(embedder), models / "arcface.onnx", fs::copy_options::overwrite_existing);
  }
  return models;
}

// Writes a 320x240 picture of one colour. With a flat picture the averaged colour of a crop does
// not depend on where the box lies, so expected embeddings can be written down directly. A second
// call in the same folder overwrites flat.png.
fs::path flat_photo(const fs::path& dir, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  imaging::Image img{320, 240, 3, {}};
  img.pixels.resize(img.stride() * img.height);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  fs::path p = dir / "flat.png";
  imaging::write_image_file(p, img);
  return p;
}

// The box is x, y, width, height as fractions of the image size, not two corners.
struct Expected {
  std::array<float, 4> bbox;
  float score;
};

// Faces are compared by position, and each expected list falls in score. In det_nms the first two
// boxes share 0.25 * 0.5 = 0.125 of a union of 0.25 + 0.1875 - 0.125 = 0.3125, which is 0.4 and
// still kept. In det_fallback each value is clamped on its own, so a box at x 0.5 may keep width
// 1.0 and reach past the right edge.
TEST(DetectFaces, ReadsEachLayoutThresholdsClampsAndSuppresses) {
  testkit::TempDir dir;
  fs::path photo = flat_photo(dir.path(), 255, 0, 0);
  const float f = 0.0f;
  struct Case {
    std::string detector;
    std::vector<Expected> faces;
  } cases[] = {
      // Past the image clamped; 0.4999 dropped; 0.5 kept; corners in the wrong order give width 0.
      {"det_basic.onnx",
       {{{f, 0.7f, 0.2f, 1.0f - 0.7f}, 0.95f},
        {{0.1f, 0.1f, 0.3f - 0.1f, 0.4f - 0.1f}, 0.9f},
        {{0.9f, 0.9f, 0.0f, 0.95f - 0.9f}, 0.7f},
        {{0.6f, 0.1f, 0.8f - 0.6f, 0.3f - 0.1f}, 0.5f}}},
      // IoU exactly 0.4 keeps both; about 0.436 keeps the better one.
      {"det_nms.onnx",
       {{{0.0f, 0.0f, 0.5f, 0.5f}, 0.8f}, {{0.25f, 0.0f, 0.375f, 0.5f}, 0.7f}, {{0.0f, 0.5f, 0.5f, 0.5f}, 0.6f}}},
      // The [rows, 6] layout in 640ths, taken as x, y, w, h and clamped.
      {"det_fallback.onnx", {{{0.1f, 0.05f, 0.2f, 0.15f}, 0.8f}, {{0.5f, 0.375f, 1.0f, 0.1f}, 0.6f}}},
      {"det_low.onnx", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detector);
    auto faces = detect_faces(photo, models_with(dir.path(), c.detector));
    ASSERT_EQ(faces.size(), c.faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
      // Exact float comparison, which is why the table spells out subtractions: 0.95f - 0.9f is
      // about 0.05000001 and not equal to 0.05f.
      EXPECT_EQ(faces[i].bbox, c.faces[i].bbox) << i;
      EXPECT_EQ(faces[i].confidence, c.faces[i].score) << i;
      EXPECT_TRUE(faces[i].embedding.empty());  // no embedder in the folder
      EXPECT_FALSE(faces[i].is_pet);
    }
  }
}

TEST(DetectFaces, EmbedsEachFaceAndSurvivesEdgesAndBrokenEmbedders) {
  testkit::TempDir dir;
  fs::path photo = flat_photo(dir.path(), 0, 0, 255);
  auto faces = detect_faces(photo, models_with(dir.path(), "det_basic.onnx", "emb_mean.onnx"));
  ASSERT_EQ(faces.size(), 4u);
  // Pure blue averages to {0, 0, 1} in each crop. The third det_basic box has width 0 and must
  // still give an embedding, so its crop cannot be empty.
  for (const auto& face : faces) EXPECT_EQ(face.embedding, (std::vector<float>{0.0f, 0.0f, 1.0f}));

  // A box whose left edge lies at 1.0 has no pixels: empty embedding, no wrap-around.
  auto edge = detect_faces(photo, models_with(dir.path(), "det_edge.onnx", "emb_mean.onnx"));
  ASSERT_EQ(edge.size(), 2u);
  EXPECT_EQ(edge[0].bbox[0], 1.0f);
  EXPECT_TRUE(edge[0].embedding.empty());
  EXPECT_EQ(edge[1].embedding, (std::vector<float>{0.0f, 0.0f, 1.0f}));

  // A failing embedder costs only the embeddings: both faces still come back and nothing is
  // thrown.
  auto broken = detect_faces(photo, models_with(dir.path(), "det_two.onnx", "emb_broken.onnx"));
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_TRUE(broken[0].embedding.empty());
  EXPECT_TRUE(broken[1].embedding.empty());
}

// Unlike a missing or broken embedder, a missing detector or an undecodable photo ends the call
// with an AppError.
TEST(DetectFaces, Failures) {
  testkit::TempDir dir;
  fs::path photo = flat_photo(dir.path(), 9, 9, 9);
  fs::path empty_models = dir.path() / "none";
  fs::create_directories(empty_models);
  fs::path bad = dir.path() / "bad.jpg";
  file_safety::write_file_atomic(bad, std::vector<std::uint8_t>{'n', 'o', 't'});

  // Returns the error's printed text. A call that does not throw gives "no error", which matches
  // none of the expectations; another exception type passes through and fails the test.
  auto printed = [](auto&& fn) {
    try {
      fn();
    } catch (const AppError& e) {
      return e.printed();
    }
    return std::string("no error");
  };
  EXPECT_EQ(printed([&] { detect_faces(photo, empty_models); }), "Other: retinaface.onnx not found");
  EXPECT_EQ(printed([&] { detect_faces(photo, std::nullopt); }), "Other: retinaface.onnx not found");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check that leaves the decoder's own wording open.
  EXPECT_EQ(printed([&] { detect_faces(bad, models_with(dir.path(), "det_two.onnx")); }).rfind("Image error: ", 0), 0u);
}

// Fractions are scaled to a 400x200 image: 0.25 * 400 gives left 100 and 0.25 * 200 gives height
// 50. A start of 1.0 would be pixel 400, so it stops at 399 with size 0. From 360 only 40 columns
// remain of the 200 asked for. NaN becomes 0 and a huge width is cut to the image.
TEST(FaceRect, EmbeddingCropSaturatesAtEdges) {
  struct Case {
    std::array<float, 4> box;
    FacePixelRect want;
  } cases[] = {
      {{0.25f, 0.5f, 0.5f, 0.25f}, {100, 100, 200, 50}},
      {{1.0f, 1.0f, 0.1f, 0.1f}, {399, 199, 0, 0}},   // starts at the far edge
      {{0.9f, 0.0f, 0.5f, 0.0f}, {360, 0, 40, 1}},    // cut at the border; height raised to 1
      {{std::numeric_limits<float>::quiet_NaN(), 0.0f, 2e30f, 1.0f}, {0, 0, 400, 200}},
  };
  for (const auto& c : cases) {
    FacePixelRect r = embedding_crop_rect(c.box, 400, 200);
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.width, c.want.width);
    EXPECT_EQ(r.height, c.want.height);
  }
}

// Floats print in short form, whole values keep their ".0", and NaN or infinity becomes null
// because JSON has no such numbers.
TEST(StoreFaces, BboxTextAndEmbeddingBytes) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(bbox_text({0.25f, 0.1f, 0.3f, 0.4f}), "[0.25,0.1,0.3,0.4]");
  EXPECT_EQ(bbox_text({1.0f, 0.0f, std::nanf(""), -inf}), "[1.0,0.0,null,null]");
  EXPECT_EQ(encode_embedding({1.0f, -2.0f}), (std::vector<unsigned char>{0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0}));
}

class StoreFacesTest : public ::testing::Test {
 protected:
  db::Connection& c() { return lib.conn(); }
  // Inserts a row directly, bypassing store_faces, to stand for an earlier detection. The
  // embedding is a zero-length blob, and no person is stored as NULL.
  std::int64_t old_face(std::int64_t photo, const std::string& bbox, std::optional<std::int64_t> person, int verified) {
    c().execute("INSERT INTO faces (photo_id, bbox, confidence, embedding, person_id, verified) VALUES (?1, ?2, 0.9, "
                "x'', ?3, ?4)",
                photo, bbox, person, verified);
    return c().last_insert_rowid();
  }
  // The serial number keeps the uuids distinct. The name is the same each time, so tests must tell
  // persons apart by id.
  std::int64_t person() {
    c().execute("INSERT INTO persons (uuid, name) VALUES (?1, 'Ann')", "p" + std::to_string(++serial));
    return c().last_insert_rowid();
  }
  FaceDetection det(std::array<float, 4> box, float conf, std::vector<float> emb = {}) {
    FaceDetection f;
    f.bbox = box;
    f.confidence = conf;
    f.embedding = std::move(emb);
    return f;
  }
  testkit::LibraryDb lib;
  int serial = 0;
};

TEST_F(StoreFacesTest, ReplacesFacesInOrderWithZeroLengthBlobs) {
  std::int64_t photo = lib.add_photo({});
  old_face(photo, "[0.5,0.5,0.1,0.1]", std::nullopt, 0);
  store_faces(c(), photo, {det({0.25f, 0.1f, 0.3f, 0.4f}, 0.9f, {0.6f, 0.8f}), det({0.7f, 0.7f, 0.1f, 0.1f}, 0.6f)});
  auto st = c().prepare(
      "SELECT bbox, confidence, typeof(embedding), length(embedding), person_id, verified, is_pet FROM faces "
      "WHERE photo_id = ?1 ORDER BY id");
  st.bind(1, photo);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "[0.25,0.1,0.3,0.4]");
  EXPECT_FLOAT_EQ(static_cast<float>(st.get_f64(1)), 0.9f);
  EXPECT_EQ(st.get_text(2), "blob");
  // Two floats of four bytes each.
  EXPECT_EQ(st.get_i64(3), 8);
  EXPECT_TRUE(st.is_null(4));
  EXPECT_EQ(st.get_i64(5), 0);
  EXPECT_EQ(st.get_i64(6), 0);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(2), "blob");  // empty embedding: a zero-length blob, not NULL
  EXPECT_EQ(st.get_i64(3), 0);
  // No third row: the face stored beforehand was replaced, not added to.
  EXPECT_FALSE(st.step());

  store_faces(c(), photo, {});
  EXPECT_EQ(c().query_i64("SELECT COUNT(*) FROM faces WHERE photo_id = ?1", photo), 0);
}

// Old persons pass to new faces by best overlap, not by confidence. The first box has an IoU of
// about 0.038 / 0.042 = 0.9 with Ann's, but the second matches it exactly, so the second takes her
// and the first gets nobody. The verified flag travels with the person.
TEST_F(StoreFacesTest, ReDetectionKeepsPersonsOfOverlappingFacesOneToOne) {
  std::int64_t photo = lib.add_photo({});
  std::int64_t ann = person(), bob = person();
  std::int64_t a = old_face(photo, "[0.1,0.1,0.2,0.2]", ann, 1);
  old_face(photo, "[0.6,0.6,0.2,0.2]", bob, 0);
  // Ann's cover points at a row that the store replaces, so the reference has to move to the face
  // that inherits her.
  c().execute("UPDATE persons SET cover_face_id = ?1 WHERE id = ?2", a, ann);
  store_faces(c(), photo,
              {
                  det({0.11f, 0.1f, 0.2f, 0.2f}, 0.95f),  // overlaps Ann's face well
                  det({0.1f, 0.1f, 0.2f, 0.2f}, 0.9f),    // the same box exactly: the best pair wins
                  det({0.65f, 0.6f, 0.2f, 0.2f}, 0.8f),   // IoU 0.6 with Bob's face
                  det({0.3f, 0.5f, 0.05f, 0.05f}, 0.7f),  // overlaps nothing
              });
  std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> got;
  std::vector<std::int64_t> ids;
  auto st = c().prepare("SELECT id, person_id, verified FROM faces WHERE photo_id = ?1 ORDER BY id");
  st.bind(1, photo);
  while (st.step()) {
    ids.push_back(st.get_i64(0));
    got.emplace_back(st.opt_i64(1), st.get_i64(2));
  }
  using P = std::pair<std::optional<std::int64_t>, std::int64_t>;
  EXPECT_EQ(got, (std::vector<P>{{std::nullopt, 0}, {ann, 1}, {bob, 0}, {std::nullopt, 0}}));
  EXPECT_EQ(c().query_i64("SELECT cover_face_id FROM persons WHERE id = ?1", ann), ids[1]);
}

// The trigger lets the first face (0.9) in and refuses the second (1.0), so the store breaks
// halfway. SQLite's ABORT undoes only the failing statement; the earlier changes must be rolled
// back by the store itself.
TEST_F(StoreFacesTest, FailedStoreKeepsOldFaces) {
  std::int64_t photo = lib.add_photo({});
  std::int64_t ann = person();
  old_face(photo, "[0.1,0.1,0.2,0.2]", ann, 1);
  c().execute_batch(
      "CREATE TRIGGER refuse BEFORE INSERT ON faces WHEN NEW.confidence > 0.99 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  try {
    store_faces(c(), photo, {det({0.5f, 0.5f, 0.1f, 0.1f}, 0.9f), det({0.1f, 0.1f, 0.1f, 0.1f}, 1.0f)});
    FAIL() << "expected a database error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Db);
  }
  EXPECT_EQ(c().query_i64("SELECT COUNT(*) FROM faces WHERE photo_id = ?1 AND person_id = ?2 AND verified = 1",
                          photo, ann),
            1);
  // Counts the whole table, so a leftover of the accepted first insert would show as 2.
  EXPECT_EQ(c().query_i64("SELECT COUNT(*) FROM faces"), 1);
}

}  // namespace
}  // namespace glimmerdeck::ai
