// Person operations on a migrated library with faces and persons made by SQL.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/faces/persons.h"
#include "core/error.h"
#include "support/library_db.h"

namespace glimmerdeck::ai {
namespace {

// Shifting puts the low byte first whatever the byte order of the host. The memcpy reads the
// float's bits without breaking the aliasing rules. For example 1.0f has the bits 0x3f800000 and
// is stored as 00 00 80 3f.
std::vector<unsigned char> blob_of(const std::vector<float>& v) {
  std::vector<unsigned char> out;
  for (float f : v) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  }
  return out;
}

class PersonsTest : public ::testing::Test {
 protected:
  db::Connection& c() { return lib.conn(); }

  // The uuids run p1, p2 and so on in order of creation, and without a name the column is NULL.
  std::int64_t person(std::optional<std::string> name = std::nullopt) {
    c().execute("INSERT INTO persons (uuid, name) VALUES (?1, ?2)", "p" + std::to_string(++serial), name);
    return c().last_insert_rowid();
  }
  // A face of its own new photo unless one is given.
  std::int64_t face(std::optional<std::int64_t> person_id, double confidence = 0.9,
                    std::optional<std::vector<float>> embedding = std::nullopt,
                    std::optional<std::int64_t> photo = std::nullopt, int verified = 0) {
    std::int64_t photo_id = photo ? *photo : lib.add_photo({});
    auto st = c().prepare(
        "INSERT INTO faces (photo_id, bbox, confidence, embedding, person_id, verified)"
        " VALUES (?1, '[0.1,0.1,0.2,0.2]', ?2, ?3, ?4, ?5)");
    st.bind_all(photo_id, confidence);
    // No vector and an empty vector are different cases: the first stores NULL, the second a
    // zero-length blob. The split test uses both.
    if (embedding) {
      auto b = blob_of(*embedding);
      st.bind_blob(3, b.data(), b.size());
    } else {
      st.bind(3, db::kNull);
    }
    st.bind(4, person_id).bind(5, verified);
    st.exec();
    return c().last_insert_rowid();
  }
  std::optional<std::int64_t> person_of(std::int64_t face_id) {
    auto st = c().prepare("SELECT person_id FROM faces WHERE id = ?1");
    st.bind(1, face_id);
    EXPECT_TRUE(st.step());
    return st.opt_i64(0);
  }
  std::int64_t verified(std::int64_t face_id) {
    return c().query_i64("SELECT verified FROM faces WHERE id = ?1", face_id);
  }
  std::int64_t persons_count() { return c().query_i64("SELECT COUNT(*) FROM persons"); }

  testkit::LibraryDb lib;
  // Starts at 0 for each test, as GoogleTest makes a new fixture, so the first person of a test
  // has the uuid "p1".
  int serial = 0;
};

TEST_F(PersonsTest, ListOrdersByFaceCountThenIdAndHidesMerged) {
  std::int64_t a = person("Ann");
  std::int64_t b = person();
  std::int64_t empty = person();
  std::int64_t merged = person();
  std::int64_t most = person();
  // The merged person owns three faces, as many as the leader, so it would be near the top if
  // merged_into did not hide it.
  c().execute("UPDATE persons SET merged_into = ?1, cover_face_id = 99 WHERE id = ?2", a, merged);
  // This gives 2 faces each to a and b and 3 to most. The leader is created last, so its first
  // place cannot come from id order, while a and b are tied and must fall back to it.
  for (std::int64_t owner : {a, a, b, b, merged, merged, merged, most, most, most}) face(owner);
  std::int64_t cover = face(empty, 0.5);
  // The face is released again but stays as cover below, so the person has a cover and a face
  // count of 0 and must still be listed.
  c().execute("UPDATE faces SET person_id = NULL WHERE id = ?1", cover);
  c().execute("UPDATE persons SET cover_face_id = ?1 WHERE id = ?2", cover, empty);

  auto list = list_persons(c());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, most);
  EXPECT_EQ(list[1].id, a);
  EXPECT_EQ(list[2].id, b);
  EXPECT_EQ(list[3].id, empty);
  EXPECT_EQ(list[3].face_count, 0);

  Json j = persons_json(list);
  // Compares the whole text, so key order and the null for a missing cover are part of what is
  // checked.
  EXPECT_EQ(j[1].dump(), R"({"id":)" + std::to_string(a) +
                             R"(,"uuid":"p1","name":"Ann","cover_face_id":null,"face_count":2,)"
                             R"("is_pet":false,"is_hidden":false})");
  EXPECT_TRUE(j[2]["name"].is_null());
  EXPECT_EQ(j[3]["cover_face_id"], cover);
}

TEST_F(PersonsTest, NameStoresTextAsGivenAndConfirmsFaces) {
  std::int64_t p = person();
  std::int64_t other = person();
  std::int64_t f1 = face(p), f2 = face(p), f3 = face(other);
  // An empty name is stored as an empty string, not turned into NULL, and the next call shows that
  // spaces are not trimmed.
  name_person(c(), p, "");
  EXPECT_EQ(c().query_opt_text("SELECT name FROM persons WHERE id = ?1", p), std::optional<std::string>(""));
  name_person(c(), p, "  Bo ");
  EXPECT_EQ(c().query_opt_text("SELECT name FROM persons WHERE id = ?1", p), std::optional<std::string>("  Bo "));
  // Naming a person confirms all of that person's faces, and no one else's.
  EXPECT_EQ(verified(f1), 1);
  EXPECT_EQ(verified(f2), 1);
  EXPECT_EQ(verified(f3), 0);
  name_person(c(), 12345, "nobody");  // no such person: no error
}

TEST_F(PersonsTest, MergeMovesAndConfirmsSecondaryFaces) {
  std::int64_t primary = person();
  std::int64_t secondary = person();
  std::int64_t own = face(primary);
  std::int64_t moved = face(secondary);
  merge_persons(c(), primary, secondary);
  EXPECT_EQ(person_of(moved), primary);
  EXPECT_EQ(verified(moved), 1);
  // Only faces that move are confirmed. The primary's own face keeps its flag.
  EXPECT_EQ(verified(own), 0);
  auto list = list_persons(c());
  // The secondary leaves the list, but its row stays in the table and points to the primary. The
  // refused discard further down depends on that row.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, primary);
  EXPECT_EQ(list[0].face_count, 2);
}

TEST_F(PersonsTest, SelfMergeIsInvalidAndChangesNothing) {
  std::int64_t p = person();
  std::int64_t f = face(p);
  try {
    merge_persons(c(), p, p);
    // FAIL() records the failure and returns from the test. It does not throw, so the catch below
    // cannot hide it.
    FAIL() << "self-merge accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Invalid);
  }
  // A refused merge must write nothing, not even the confirmation flag that a merge sets on the
  // secondary's faces.
  EXPECT_EQ(verified(f), 0);
  EXPECT_EQ(list_persons(c()).size(), 1u);
}

TEST_F(PersonsTest, DiscardReleasesAndConfirmsFaces) {
  std::int64_t p = person();
  std::int64_t f = face(p);
  discard_person(c(), p);
  // The face itself survives the person: it ends up with no person but marked as confirmed.
  EXPECT_EQ(person_of(f), std::nullopt);
  EXPECT_EQ(verified(f), 1);
  EXPECT_EQ(persons_count(), 0);
}

TEST_F(PersonsTest, DiscardRefusedByMergedIntoChangesNothing) {
  std::int64_t primary = person();
  std::int64_t secondary = person();
  std::int64_t f = face(secondary);
  merge_persons(c(), primary, secondary);
  // The merge confirmed this face. Clearing the flag makes a leftover from the failed discard
  // visible, because a discard would set it to 1 again.
  c().execute("UPDATE faces SET verified = 0");
  try {
    discard_person(c(), primary);
    FAIL() << "discard of a merge target accepted";
  } catch (const AppError& e) {
    // The secondary's merged_into still refers to the primary, so the database refuses the delete.
    // By then the faces may already be changed, and only a rollback restores both their person and
    // their flag.
    EXPECT_EQ(e.kind(), AppError::Kind::Db);
  }
  EXPECT_FALSE(c().in_transaction());
  EXPECT_EQ(person_of(f), primary);
  EXPECT_EQ(verified(f), 0);
  EXPECT_EQ(persons_count(), 2);
}

TEST_F(PersonsTest, CoverFaceNeedNotBelongToPerson) {
  std::int64_t p = person();
  // The face has no person at all, yet it is accepted as cover.
  std::int64_t f = face(std::nullopt);
  set_cover_face(c(), p, f);
  EXPECT_EQ(list_persons(c())[0].cover_face_id, f);
}

TEST_F(PersonsTest, FacesOfPersonCappedAndByConfidence) {
  std::int64_t p = person();
  std::int64_t photo = lib.add_photo({});
  // One explicit transaction spares SQLite a commit for each of the 250 inserts.
  c().execute_batch("BEGIN");
  std::int64_t best = 0;
  for (int i = 0; i < 250; ++i) {
    // Confidence rises with the id, from 0.1 to 0.349, so the expected order is by falling id.
    std::int64_t id = face(p, 0.1 + i * 0.001, std::nullopt, photo);
    if (i == 249) best = id;
  }
  c().execute_batch("COMMIT");
  auto ids = faces_of_person(c(), p);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(ids.front(), best);
  // The ids are consecutive, so 200 entries run from best down to best - 199, and the 50 least
  // confident faces are left out.
  EXPECT_EQ(ids.back(), best - 199);
  EXPECT_TRUE(faces_of_person(c(), 777).empty());
}

TEST_F(PersonsTest, PhotosOfPersonDistinctCappedHighestFirst) {
  std::int64_t p = person();
  c().execute_batch("BEGIN");
  std::vector<std::int64_t> photos;
  for (int i = 0; i < 5002; ++i) photos.push_back(lib.add_photo({}));
  for (std::int64_t ph : photos) face(p, 0.9, std::nullopt, ph);
  // If photos were not made distinct, the newest one would appear twice and ids[1] would not be
  // the photo before it.
  face(p, 0.8, std::nullopt, photos.back());  // a second face on the newest photo
  c().execute_batch("COMMIT");
  auto ids = photos_of_person(c(), p);
  ASSERT_EQ(ids.size(), 5000u);
  EXPECT_EQ(ids[0], photos.back());
  EXPECT_EQ(ids[1], photos[photos.size() - 2]);
  // With 5002 photos and a limit of 5000, the two lowest ids, photos[0] and photos[1], drop out.
  EXPECT_EQ(ids.back(), photos[2]);
}

TEST_F(PersonsTest, SplitEmptyListMakesNoPerson) {
  // 0 stands for "no person made". SQLite's automatic ids start at 1, so it cannot be mistaken for
  // a new person.
  EXPECT_EQ(split_faces_to_new_person(c(), {}), 0);
  EXPECT_EQ(persons_count(), 0);
}

TEST_F(PersonsTest, SplitPullsSimilarFacesOfFirstFacesPerson) {
  std::int64_t old_p = person();
  std::int64_t elsewhere = person();
  std::int64_t seed = face(old_p, 0.9, std::vector<float>{1.0f, 0.0f});
  // The product with the seed is 0.62 · 1 + 0.78 · 0, exactly the threshold, which counts as
  // similar. The next face, at 0.6199, does not.
  std::int64_t at_threshold = face(old_p, 0.9, std::vector<float>{0.62f, 0.78f});
  std::int64_t below = face(old_p, 0.9, std::vector<float>{0.6199f, 0.78f});
  // Its product over the shared elements would be 1, but a different length rules it out here,
  // unlike in the clustering labels, where lengths may differ.
  std::int64_t other_length = face(old_p, 0.9, std::vector<float>{1.0f, 0.0f, 0.0f});
  std::int64_t no_embedding = face(old_p);
  std::int64_t empty_embedding = face(old_p, 0.9, std::vector<float>{});
  // Listed second, from another person: it moves but does not choose the old person.
  std::int64_t foreign = face(elsewhere, 0.9, std::vector<float>{0.0f, -1.0f});
  // Identical to the seed, but it belongs to another person. Only faces of the first listed face's
  // person are pulled along.
  std::int64_t foreign_similar = face(elsewhere, 0.9, std::vector<float>{1.0f, 0.0f});

  // The seed is listed twice to show that a repeated id does no harm.
  std::int64_t np = split_faces_to_new_person(c(), {seed, foreign, seed});
  ASSERT_GT(np, 0);
  for (const auto& p : list_persons(c())) {
    if (p.id == np) {
      // The first listed face becomes the cover of the new person.
      EXPECT_EQ(p.cover_face_id.value_or(-1), seed);
    }
  }
  // Listed faces move whatever their embedding, and both listed and pulled faces are confirmed.
  // The rest keep their person and stay unconfirmed.
  struct Case {
    std::int64_t face;
    std::optional<std::int64_t> person;
    int verified;
  } cases[] = {
      {seed, np, 1},
      {foreign, np, 1},
      {at_threshold, np, 1},
      {below, old_p, 0},
      {other_length, old_p, 0},
      {no_embedding, old_p, 0},
      {empty_embedding, old_p, 0},
      {foreign_similar, elsewhere, 0},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(person_of(cs.face), cs.person) << cs.face;
    EXPECT_EQ(verified(cs.face), cs.verified) << cs.face;
  }
}

TEST_F(PersonsTest, SplitOfFaceWithoutEmbeddingMovesOnlyIt) {
  std::int64_t old_p = person();
  std::int64_t bare = face(old_p);
  std::int64_t kept = face(old_p, 0.9, std::vector<float>{1.0f, 0.0f});
  // Without an embedding there is nothing to compare with, so no other face of the old person
  // follows.
  std::int64_t np = split_faces_to_new_person(c(), {bare});
  EXPECT_EQ(person_of(bare), np);
  EXPECT_EQ(person_of(kept), old_p);
  // A first face that does not exist: no old person, the other ids still move.
  std::int64_t loose = face(std::nullopt, 0.9, std::vector<float>{1.0f, 0.0f});
  // The kept face has the same embedding as the loose one but stays. The first id alone chooses
  // the person to pull from, and the second does not step in when the first is missing.
  std::int64_t np2 = split_faces_to_new_person(c(), {999999, loose});
  EXPECT_EQ(person_of(loose), np2);
  EXPECT_EQ(person_of(kept), old_p);
}

TEST(FaceEmbedding, DecodesLittleEndianFloats) {
  // Nine bytes hold two whole floats. The odd ninth byte is dropped and is not an error.
  auto v = decode_embedding({0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0, 0x01});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], -2.0f);
}

}  // namespace
}  // namespace glimmerdeck::ai
