// Face crops: the cut rectangle, the cache, the thumbnail fallback and the errors.
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "ai/face_crops/face_crops.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "support/library_db.h"
#include "support/temp_home.h"
#include "thumbnails/layout.h"

namespace glimmerdeck::ai {
namespace {

namespace fs = std::filesystem;

// Pixels are stored as interleaved RGB without row padding, w · h · 3 bytes in all. One flat
// colour lets a test tell from a single pixel which picture a crop was cut from.
imaging::Image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), rgb.begin(), rgb.end());
  return img;
}

// Other exception types pass through to GoogleTest. When nothing is thrown the ADD_FAILURE already
// fails the test, so the Kind::Other returned then cannot make a case that expects Other pass. In
// that case `text` keeps its earlier value.
AppError::Kind kind_of(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const AppError& e) {
    if (text) *text = e.printed();
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return AppError::Kind::Other;
}

TEST(FaceCropRect, MarginsAreCutAtTheBorder) {
  // The box is left, top, width and height as fractions of the picture. The crop is 1.5 times the
  // face, starting a quarter of its size before it, with fractions cut off. In the first case the
  // face is 25 wide at 25: left is 25 - 6.25 = 18.75, so 18, and width is 37.5, so 37. Near the
  // right edge left is 75 - 6.25, so 68, and only 100 - 68 = 32 columns remain.
  struct Case {
    std::array<float, 4> bbox;
    std::uint32_t w, h;
    CropRect want;
  } cases[] = {
      {{0.25f, 0.25f, 0.25f, 0.5f}, 100, 100, {18, 12, 37, 75}},
      {{0.0f, 0.0f, 0.25f, 0.25f}, 100, 100, {0, 0, 37, 37}},      // left edge: all margin to the right
      {{0.75f, 0.75f, 0.25f, 0.25f}, 100, 100, {68, 68, 32, 32}},  // right edge: cut at the border
      {{1.5f, 0.0f, 0.25f, 0.25f}, 100, 100, {99, 0, 0, 37}},      // past the picture: empty
      {{0.1f, 0.1f, 0.5f, 0.5f}, 0, 0, {0, 0, 0, 0}},              // no pixels
      {{NAN, 0.0f, NAN, 0.25f}, 100, 100, {0, 0, 1, 37}},
      {{0.0f, 0.0f, 1e30f, 1e30f}, 100, 100, {0, 0, 100, 100}},
  };
  for (const auto& c : cases) {
    CropRect r = face_crop_rect(c.bbox, c.w, c.h);
    EXPECT_EQ(r.left, c.want.left) << c.bbox[0];
    EXPECT_EQ(r.top, c.want.top) << c.bbox[0];
    EXPECT_EQ(r.width, c.want.width) << c.bbox[0];
    EXPECT_EQ(r.height, c.want.height) << c.bbox[0];
  }
}

class FaceCropsTest : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so `root` already points into the temporary
  // folder.
  FaceCropsTest() { fs::create_directories(root); }

  std::int64_t face_on(const fs::path& photo, const std::string& bbox,
                       std::optional<std::string> sha = std::nullopt) {
    // One photo row is kept for each path. The 0 is a placeholder that is replaced when the path
    // is new. On a later call for the same path `sha` is ignored, because the row is only updated
    // once.
    auto [it, added] = photo_ids.emplace(photo.string(), 0);
    if (added) {
      it->second = lib.add_photo({});
      lib.conn().execute("UPDATE photos SET path = ?1, sha256 = ?2 WHERE id = ?3", photo.string(), sha, it->second);
    }
    std::int64_t pid = it->second;
    lib.conn().execute("INSERT INTO faces (photo_id, bbox, confidence) VALUES (?1, ?2, 0.9)", pid, bbox);
    return lib.conn().last_insert_rowid();
  }
  fs::path photo(const std::string& name, std::array<std::uint8_t, 3> rgb) {
    fs::path p = tmp.path() / name;
    imaging::write_image_file(p, solid(64, 48, rgb));
    return p;
  }
  // Checks that the crop is a square of the asked size, then reads the middle pixel, far from any
  // edge effects. It needs at least three channels.
  static std::array<int, 3> centre(const fs::path& p, std::uint32_t size) {
    auto img = imaging::decode_file(p);
    EXPECT_EQ(img.width, size);
    EXPECT_EQ(img.height, size);
    const auto* px = img.row(img.height / 2) + (img.width / 2) * img.channels;
    return {px[0], px[1], px[2]};
  }

  testkit::LibraryDb lib;
  std::map<std::string, std::int64_t> photo_ids;
  testkit::TempDir tmp;
  // Must stay declared after `tmp`, since members are initialised in declaration order and this
  // one reads the folder's path.
  fs::path root = tmp.path() / "thumbnails";
};

TEST_F(FaceCropsTest, CropsCachesAndKeysBySize) {
  std::int64_t f = face_on(photo("red.png", {250, 0, 0}), "[0.25,0.25,0.5,0.5]");
  fs::path p = crop_face_by_id(lib.conn(), root, f, 160);
  // The cache lies beside the thumbnail root, not inside it, with one folder for each size and the
  // face id as file name.
  EXPECT_EQ(p, tmp.path() / "face_thumbs" / "160" / (std::to_string(f) + ".jpg"));
  auto c = centre(p, 160);
  // JPEG is lossy, so the colour is checked against bounds and not for equality.
  EXPECT_GT(c[0], 230);
  EXPECT_LT(c[1], 20);
  fs::path small = crop_face_by_id(lib.conn(), root, f, 96);
  EXPECT_NE(small, p);
  centre(small, 96);

  // A cached file, even an empty one, is answered without the face row.
  lib.conn().execute("DELETE FROM faces WHERE id = ?1", f);
  // With the row gone and the file emptied, a new crop could not be made. Getting the same path
  // back with the file still at zero bytes shows that existence alone counts as a cache hit.
  std::ofstream(small, std::ios::trunc).close();
  EXPECT_EQ(crop_face_by_id(lib.conn(), root, f, 96), small);
  EXPECT_EQ(fs::file_size(small), 0u);
}

TEST_F(FaceCropsTest, LargeThumbnailPreferredUnlessItFailsToDecode) {
  const std::string sha = "ab12cd34ef";
  fs::path thumb = thumbnails::thumbnail_path(root, sha, "lg");
  // The thumbnail is blue and the photo green, so the colour of the crop tells which source was
  // read.
  imaging::write_jpeg_file(thumb, solid(64, 48, {0, 0, 250}), 90);
  std::int64_t from_thumb = face_on(photo("green.png", {0, 250, 0}), "[0.25,0.25,0.5,0.5]", sha);
  auto c = centre(crop_face_by_id(lib.conn(), root, from_thumb, 32), 32);
  EXPECT_GT(c[2], 200);

  std::ofstream(thumb, std::ios::trunc) << "not a jpeg";
  // Another photo with the same hash leads to the same broken thumbnail. The new face has its own
  // id, so the crop cached for the first face cannot answer for it.
  std::int64_t fallback = face_on(photo("green2.png", {0, 250, 0}), "[0.25,0.25,0.5,0.5]", sha);
  c = centre(crop_face_by_id(lib.conn(), root, fallback, 32), 32);
  EXPECT_GT(c[1], 200);
}

TEST_F(FaceCropsTest, Errors) {
  fs::path red = photo("red.png", {250, 0, 0});
  std::string text;
  struct Case {
    std::string bbox;
    std::uint32_t size;
    AppError::Kind kind;
    std::string text;
  } cases[] = {
      {"[0.1,0.1,0.2,0.2]", 0, AppError::Kind::Invalid, "face crop size must be 1 to 2048"},
      {"[0.1,0.1,0.2,0.2]", 2049, AppError::Kind::Invalid, "face crop size must be 1 to 2048"},
      {"[0.1,0.1,0.2]", 16, AppError::Kind::Other, "bad bbox: "},
      {"[0.1,0.1,0.2,\"x\"]", 16, AppError::Kind::Other, "bad bbox: "},
      {"{", 16, AppError::Kind::Other, "bad bbox: "},
      {"[1.5,0.1,0.2,0.2]", 16, AppError::Kind::Other, "empty face crop"},
  };
  for (const auto& c : cases) {
    // Each case inserts a new face on the same photo, so no case can be answered from a cached
    // crop.
    std::int64_t f = face_on(red, c.bbox);
    EXPECT_EQ(kind_of([&] { crop_face_by_id(lib.conn(), root, f, c.size); }, &text), c.kind) << c.bbox;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (c.text == "bad bbox: ") {
      // An unreadable box gives no job here, while crop_face_by_id throws for it. The box starting
      // at 1.5 is not checked because it parses well and only its crop is empty.
      EXPECT_FALSE(load_face_crop_job(lib.conn(), f).has_value()) << c.bbox;
    }
  }
  // An unknown face id is a database error when cropping by id, but just an empty result when
  // loading a job.
  EXPECT_EQ(kind_of([&] { crop_face_by_id(lib.conn(), root, 424242, 16); }), AppError::Kind::Db);
  EXPECT_FALSE(load_face_crop_job(lib.conn(), 424242).has_value());

  // The row is valid but neither the photo nor a thumbnail can be read: the photo has no hash and
  // its file was never written.
  std::int64_t missing = face_on(tmp.path() / "gone.png", "[0.1,0.1,0.2,0.2]");
  EXPECT_EQ(kind_of([&] { crop_face_by_id(lib.conn(), root, missing, 16); }), AppError::Kind::Image);
}

TEST_F(FaceCropsTest, ParallelAnswersInJobOrderAndPrewarmCountsJobs) {
  fs::path red = photo("red.png", {250, 0, 0});
  std::int64_t good = face_on(red, "[0.25,0.25,0.5,0.5]");
  std::int64_t empty = face_on(red, "[1.5,0.1,0.2,0.2]");
  std::vector<FaceCropJob> jobs = {*load_face_crop_job(lib.conn(), good), *load_face_crop_job(lib.conn(), empty)};
  // The result has one slot for each job in job order. A job that fails leaves its slot empty and
  // does not stop the others.
  auto out = crop_faces_parallel(root, jobs, 24);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_TRUE(out[0]);
  EXPECT_TRUE(fs::exists(*out[0]));
  EXPECT_FALSE(out[1]);

  // Neither face has a person yet, and this query only takes faces that do.
  EXPECT_TRUE(load_person_face_crop_jobs(lib.conn()).empty());
  EXPECT_EQ(prewarm_face_crops(root, {}, 24), 0u);
  lib.conn().execute("INSERT INTO persons (uuid) VALUES ('p')");
  // SQLite's last_insert_rowid() still holds the id of the person just inserted on this
  // connection, so both faces get that person.
  lib.conn().execute("UPDATE faces SET person_id = last_insert_rowid()");
  auto person_jobs = load_person_face_crop_jobs(lib.conn());
  EXPECT_EQ(person_jobs.size(), 2u);
  // Two is the number of jobs, including the one whose crop is empty, and not the number of files
  // made.
  EXPECT_EQ(prewarm_face_crops(root, person_jobs, 24), 2u);
  EXPECT_TRUE(fs::exists(face_crop_path(root, good, 24)));
}

}  // namespace
}  // namespace glimmerdeck::ai
