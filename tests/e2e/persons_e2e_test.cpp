// Persons and face crops through the real program, on faces written by SQL.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/connection.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FaceRows {
 public:
  // The command in the comma expression is answered before the file is opened. The rows get a
  // library of their own, whose id is used for every photo added later.
  explicit FaceRows(E2eApp& app) : conn_((app.call("ai_list_persons"), app.db_path())) {
    db::prepare_connection(conn_);
    conn_.execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('e2e-faces', 'F', '/e2e')");
    library_ = conn_.last_insert_rowid();
  }
  // Takes a real path, because the crop commands need an image they can open.
  std::int64_t photo(const fs::path& path) {
    int n = ++serial_;
    conn_.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)",
        fmt::format("e2e-face-{}", n), library_, path.string(), path.filename().string());
    return conn_.last_insert_rowid();
  }
  // A person with nothing but a uuid. The serial is shared with the photos, which does no harm
  // since the prefixes differ.
  std::int64_t person() {
    conn_.execute("INSERT INTO persons (uuid) VALUES (?1)", fmt::format("e2e-person-{}", ++serial_));
    return conn_.last_insert_rowid();
  }
  // Stores the embedding as raw 32-bit floats, four bytes each, so {1, 0} becomes an 8-byte blob.
  // Every face gets the same box and confidence, which leaves the embedding as the only thing that
  // sets one person's faces apart.
  std::int64_t face(std::int64_t photo_id, std::int64_t person_id, std::vector<float> embedding) {
    std::vector<unsigned char> blob(embedding.size() * 4);
    std::memcpy(blob.data(), embedding.data(), blob.size());  // little-endian host
    auto st = conn_.prepare(
        "INSERT INTO faces (photo_id, bbox, confidence, embedding, person_id) "
        "VALUES (?1, '[0.25,0.25,0.5,0.5]', 0.9, ?2, ?3)");
    st.bind(1, photo_id).bind_blob(2, blob.data(), blob.size()).bind(3, person_id);
    st.exec();
    return conn_.last_insert_rowid();
  }
  std::int64_t i64(const std::string& sql, std::int64_t v) { return conn_.query_i64(sql, v); }

 private:
  db::Connection conn_;
  std::int64_t library_ = 0;
  int serial_ = 0;
};

TEST(PersonsE2e, PersonCommandsAndFaceCrops) {
  E2eApp app;
  TempDir dir;
  imaging::Image img;
  img.width = 40;
  img.height = 30;
  // Three bytes for each pixel, 3600 in all, every one 200: an even grey picture. The crop is
  // judged by its size and place, not by its content.
  img.pixels.assign(40 * 30 * 3, 200);
  fs::path png = dir.path() / "face.png";
  imaging::write_image_file(png, img);

  FaceRows rows(app);
  std::int64_t ph = rows.photo(png);
  std::int64_t old_p = rows.person();
  std::int64_t other = rows.person();
  // The vectors have length 1, so their dot product is the cosine: `seed` with `similar` gives
  // 0.8, `seed` with `apart` gives 0. The last face belongs to another person and equals `apart`.
  std::int64_t seed = rows.face(ph, old_p, {1.0f, 0.0f});
  std::int64_t similar = rows.face(ph, old_p, {0.8f, 0.6f});
  std::int64_t apart = rows.face(ph, old_p, {0.0f, 1.0f});
  rows.face(ph, other, {0.0f, 1.0f});

  // Only `seed` is named, but the new person ends up with two faces: the similar one moves along,
  // and `apart` stays where it was.
  json split = app.call("ai_split_faces_to_new_person", {{"faceIds", {seed}}});
  ASSERT_TRUE(split.is_number_integer());
  EXPECT_EQ(app.call("ai_faces_of_person", {{"personId", split}}).size(), 2u);
  EXPECT_EQ(rows.i64("SELECT person_id FROM faces WHERE id = ?1", similar), split.get<std::int64_t>());
  EXPECT_EQ(rows.i64("SELECT person_id FROM faces WHERE id = ?1", apart), old_p);
  // With no faces given the answer is 0 and no person is made, as the count of three below
  // confirms.
  EXPECT_EQ(app.call("ai_split_faces_to_new_person", {{"faceIds", json::array()}}), 0);

  auto listed = app.call_ordered("ai_list_persons");
  ASSERT_EQ(listed.size(), 3u);
  // The new person holds two faces and the other two persons one each. It is listed first, with
  // the face that was split off as its cover.
  EXPECT_EQ(listed[0]["id"], split);
  EXPECT_EQ(listed[0]["cover_face_id"], seed);
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uuid", "name", "cover_face_id", "face_count", "is_pet",
                                            "is_hidden"}));

  EXPECT_EQ(app.call("ai_name_person", {{"personId", split}, {"name", "Ada"}}), nullptr);
  // Merging a person into itself is refused, before a merge that is allowed.
  EXPECT_EQ(app.call_err("ai_merge_persons", {{"primary", other}, {"secondary", other}}).rfind("Invalid", 0), 0u);
  // `old_p` disappears and its remaining face goes to `other`, which then has two.
  EXPECT_EQ(app.call("ai_merge_persons", {{"primary", other}, {"secondary", old_p}}), nullptr);
  EXPECT_EQ(app.call("ai_list_persons").size(), 2u);
  // `other` still has faces, so it cannot be removed. The next line checks that the failed call
  // left them in place.
  EXPECT_EQ(app.call_err("ai_discard_person", {{"personId", other}}), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(app.call("ai_faces_of_person", {{"personId", other}}).size(), 2u);
  // Both faces are in the same photo, which is listed once.
  EXPECT_EQ(app.call("ai_photos_of_person", {{"personId", other}}), json::array({ph}));

  // The source is only 40 by 30 pixels, so a 48 by 48 crop has to be enlarged to the exact size
  // asked for.
  json crop = app.call("ai_face_crop", {{"faceId", seed}, {"size", 48}});
  ASSERT_TRUE(crop.is_string());
  auto decoded = imaging::decode_file(crop.get<std::string>());
  EXPECT_EQ(decoded.width, 48u);
  EXPECT_EQ(decoded.height, 48u);
  EXPECT_EQ(fs::path(crop.get<std::string>()).parent_path().parent_path().filename(), "face_thumbs");
  // The batch answers position by position: an unknown face gives null instead of failing the
  // call, and a repeated id gives the same path again, equal to the single crop's.
  json batch = app.call("ai_face_crops_batch", {{"faceIds", {seed, 999999, seed}}, {"size", 48}});
  EXPECT_EQ(batch, json::array({crop, nullptr, crop}));
  EXPECT_EQ(app.call_err("ai_face_crop", {{"faceId", seed}, {"size", 0}}),
            "Invalid input: face crop size must be 1 to 2048");
  // Counts all four faces inserted above, whichever person they belong to now.
  EXPECT_EQ(app.call("ai_face_crops_prewarm"), 4);
}

}  // namespace
}  // namespace glimmerdeck::testkit
