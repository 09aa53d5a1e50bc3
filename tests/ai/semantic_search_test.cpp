// Semantic search: keyword points and synonyms, the image side, limits, and
// the LAN search with its file-name fallback and the trash/locked rules.
#include <gtest/gtest.h>

#include "ai/clip/encoders.h"
#include "ai/clip/index.h"
#include "ai/search/semantic.h"
#include "search_fixture.h"

namespace glimmerdeck::ai {
namespace {

using Results = std::vector<std::pair<std::int64_t, float>>;

// Covers two searches over one database. semantic_search sums keyword points from detections,
// tags, people and recognised text, adds the image similarity, and returns photo ids with scores,
// best first. search_photos_semantic ranks by image alone, or by file name when it has no models
// folder. The image index is process-wide and built during a search, so embeddings must be stored
// before that, and the fixture resets the index around its tests.
class SemanticSearchTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_clip_index_for_tests(); }
  void TearDown() override { reset_clip_index_for_tests(); }
  testkit::AiDb db;

  // The lock lives in a temporary and ends with this statement, so a search can follow directly.
  void exec(const std::string& sql) { db.db().lock()->execute_batch(sql); }
  float score_of(const Results& r, std::int64_t id) {
    for (auto& [p, s] : r)
      if (p == id) return s;
    // -1 means that the photo is not among the results.
    return -1;
  }
};

TEST(SemanticTerms, SynonymsBySubstring) {
  EXPECT_EQ(expand_query_terms("dog"), (std::vector<std::string>{"dog", "puppy"}));
  // The query itself is kept, and the terms come back sorted and without repeats.
  EXPECT_EQ(expand_query_terms("kids"), (std::vector<std::string>{"child", "children", "kids", "toddler"}));
  // Matching is by substring: "scary" contains "car", so the vehicle words join in. The trigger
  // "car" itself is not added.
  EXPECT_EQ(expand_query_terms("scary movie"), (std::vector<std::string>{"scary movie", "truck", "vehicle"}));
  EXPECT_EQ(query_synonyms().size(), 12u);
}

TEST_F(SemanticSearchTest, KeywordPoints) {
  const auto dog = db.add_photo("/p/a.jpg"), puppy = db.add_photo("/p/b.jpg"), kid = db.add_photo("/p/c.jpg"),
             ann = db.add_photo("/p/d.jpg"), trashed = db.add_photo("/p/dog-trash.jpg"),
             sign = db.add_photo("/p/e.jpg");
  auto c = [&](const std::string& s) { exec(s); };
  c("INSERT INTO detections (photo_id, label, bbox, confidence) VALUES (" + std::to_string(dog) + ", 'dog', '[0]', 0.9)");
  c("INSERT INTO tags (name) VALUES ('puppy'), ('kids')");
  // The tag ids 1 and 2 follow from the insert order above in an empty table, as does person 1
  // below.
  c("INSERT INTO photo_tags (photo_id, tag_id) VALUES (" + std::to_string(puppy) + ", 1), (" + std::to_string(kid) +
    ", 2)");
  c("INSERT INTO persons (uuid, name) VALUES ('u1', 'Joanne')");
  c("INSERT INTO faces (photo_id, bbox, confidence, person_id) VALUES (" + std::to_string(ann) + ", '[0]', 1, 1)");
  c("UPDATE photos SET deleted_at = '2024-01-01' WHERE id = " + std::to_string(trashed));
  c("INSERT INTO ocr_text (photo_id, text) VALUES (" + std::to_string(sign) + ", 'Hot DOG stand')");

  auto r = semantic_search(db.db(), "  Dog ", 50);
  // A detection scores 2 plus its confidence, here 2.9. The query is trimmed and its case ignored.
  EXPECT_FLOAT_EQ(score_of(r, dog), 0.9f + 2.0f);
  // Puppy is reached through a synonym: a tag is worth 2.5, less 0.3 for not being the typed word.
  EXPECT_FLOAT_EQ(score_of(r, puppy), 2.5f - 0.3f);
  // Recognised text is worth 1.5, and "DOG" matches in any case.
  EXPECT_FLOAT_EQ(score_of(r, sign), 1.5f);
  EXPECT_EQ(score_of(r, trashed), -1);  // the file-name match skips the trash
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].first, dog);

  r = semantic_search(db.db(), "kid", 50);
  // Points from several terms add up on one tag: 2.5 for the typed word plus 2.2 for the synonym,
  // 4.7 in all.
  EXPECT_FLOAT_EQ(score_of(r, kid), 2.5f + 2.2f);  // "kid" and "kids" both match the tag
  r = semantic_search(db.db(), "ann", 50);
  // A name matches anywhere inside, as "ann" does in "Joanne", for 3 points.
  EXPECT_FLOAT_EQ(score_of(r, ann), 3.0f);
  EXPECT_TRUE(semantic_search(db.db(), "dog", 0).empty());
  EXPECT_TRUE(semantic_search(db.db(), "   ", 50).empty());
  EXPECT_EQ(semantic_search(db.db(), "dog", 1).size(), 1u);
  // Huge k: the limits saturate instead of overflowing.
  EXPECT_EQ(semantic_search(db.db(), "dog", UINT64_MAX).size(), 3u);
  // "_" is a wildcard, as in the pattern it is spliced into.
  EXPECT_FLOAT_EQ(score_of(semantic_search(db.db(), "d_g", 50), dog), 2.9f);
}

TEST_F(SemanticSearchTest, ImageSideAddsTenTimesSimilarity) {
  testkit::ModelsDir models;
  models.clip();
  const auto red = db.add_photo("/p/r.jpg"), blue = db.add_photo("/p/b.jpg");
  exec("INSERT INTO settings (key, value) VALUES ('ai.models_dir', '" + models.path().string() +
       "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // Using text embeddings as photo embeddings spares the test any image files, and a search for
  // "red" then meets exactly its own vector.
  const auto red_text = embed_text_clip("red", models.path());
  const auto blue_text = embed_text_clip("blue", models.path());
  {
    auto c = db.db().lock();
    store_clip_embedding(*c, red, red_text);
    store_clip_embedding(*c, blue, blue_text);
    c->execute("INSERT INTO tags (name) VALUES ('red')");
    c->execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, 1)", red);
  }
  auto r = semantic_search(db.db(), "red", 50);  // builds the index on the way
  EXPECT_TRUE(clip_index_built());
  ASSERT_GE(r.size(), 1u);
  EXPECT_EQ(r[0].first, red);
  // Similarity of red with itself is 1, so the image side gives 10, and the tag "red" adds 2.5.
  EXPECT_NEAR(r[0].second, 10.0f + 2.5f, 1e-4);
  float dot = 0;
  for (int i = 0; i < 3; ++i) dot += red_text[i] * blue_text[i];
  // Blue has no matching tag, so its score is the image part alone.
  EXPECT_NEAR(score_of(r, blue), 10.0f * dot, 1e-4);

  // The LAN search: image order, trash and locked photos left out, no fallback.
  auto minis = search_photos_semantic(db.db(), " red ", 0, models.path());
  ASSERT_EQ(minis.size(), 1u);
  EXPECT_EQ(minis[0].id, red);
  exec("UPDATE photos SET locked = 1 WHERE id = " + std::to_string(red));
  minis = search_photos_semantic(db.db(), "red", 5, models.path());
  // The limit leaves room for both, but red is now locked. The index was built before that and is
  // not reset here, so the lock counts at search time.
  ASSERT_EQ(minis.size(), 1u);
  EXPECT_EQ(minis[0].id, blue);
  exec("UPDATE photos SET deleted_at = '2024-01-01' WHERE id = " + std::to_string(blue));
  EXPECT_TRUE(search_photos_semantic(db.db(), "red", 5, models.path()).empty());
}

TEST_F(SemanticSearchTest, LanFallbackByFileName) {
  const auto a = db.add_photo("/p/beach-1.jpg"), b = db.add_photo("/p/beach-2.jpg"), c = db.add_photo("/p/beach-3.jpg"),
             locked = db.add_photo("/p/beach-4.jpg");
  exec("UPDATE photos SET captured_at = '2020-01-01 00:00:00' WHERE id = " + std::to_string(a));
  exec("UPDATE photos SET captured_at = '2021-01-01 00:00:00' WHERE id = " + std::to_string(b));
  exec("UPDATE photos SET locked = 1 WHERE id = " + std::to_string(locked));
  auto minis = search_photos_semantic(db.db(), "beach", 500, std::nullopt);
  // Four names contain "beach", but the locked photo is left out.
  ASSERT_EQ(minis.size(), 3u);
  // Dated photos come newest first, so 2021 precedes 2020.
  EXPECT_EQ(minis[0].id, b);
  EXPECT_EQ(minis[1].id, a);
  EXPECT_EQ(minis[2].id, c);  // undated last
  // A negative limit is raised to 1 as well.
  EXPECT_EQ(search_photos_semantic(db.db(), "beach", -5, std::nullopt).size(), 1u);
  // The query is blank once trimmed and returns nothing, where an empty name pattern would match
  // every file.
  EXPECT_TRUE(search_photos_semantic(db.db(), " \t", 5, std::nullopt).empty());
}

}  // namespace
}  // namespace glimmerdeck::ai
