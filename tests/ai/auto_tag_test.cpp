// Automatic tags from detections and the AI tag commands.
#include <gtest/gtest.h>

#include "ai/auto_tag/auto_tag.h"
#include "ai_fixture.h"

namespace glimmerdeck::ai {
namespace {

// Each test gets a fresh database, so tag ids start at 1 and the tests can write them as plain
// numbers.
class AutoTagTest : public ::testing::Test {
 protected:
  testkit::AiDb db;
  // The box is just stored text here; values such as "[1]" only tell the rows apart. The lock is a
  // temporary and is released at the end of the statement.
  void detect(std::int64_t photo, const std::string& label, double confidence, const std::string& box) {
    db.db().lock()->execute("INSERT INTO detections (photo_id, label, bbox, confidence) VALUES (?1, ?2, ?3, ?4)", photo,
                            label, box, confidence);
  }
  std::string tags_of(std::int64_t photo) {
    auto c = db.db().lock();
    return photo_tags_json(*c, photo).dump();
  }
};

TEST(AutoTagCategories, Table) {
  struct Case {
    const char* label;
    const char* category;
  } cases[] = {{"person", "people"},       {"boat", "vehicles"},   {"bench", "street"},   {"giraffe", "animals"},
               {"suitcase", "accessories"}, {"tennis racket", "sports"}, {"bowl", "food & drink"},
               {"cake", "food"},           {"refrigerator", "home"}, {"toothbrush", "objects"}};
  // One sample label for each category listed; the label is printed on failure to show which row
  // broke.
  for (const auto& c : cases) EXPECT_EQ(category_for_label(c.label), c.category) << c.label;
  EXPECT_FALSE(category_for_label("unknown"));
  // The lookup is case-sensitive: "dog" has a category, "Dog" has none.
  EXPECT_FALSE(category_for_label("Dog"));
}

TEST_F(AutoTagTest, TagsParentsAndConfidences) {
  const auto p = db.add_photo("/a.jpg");
  detect(p, "dog", 0.9, "[1]");
  detect(p, "dog", 0.6, "[2]");
  detect(p, "cat", 0.5, "[3]");
  detect(p, "unknown", 0.7, "[4]");
  {
    auto c = db.db().lock();
    // The 2 stands for "dog" and "unknown". Two dog boxes give one tag, the cat at 0.5 is too
    // weak, and the added parent "animals" is not counted.
    EXPECT_EQ(auto_tag_from_detections(*c, p), 2u);
    EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM tags WHERE name = 'cat'"), 0);
    EXPECT_EQ(c->query_opt_text("SELECT p.name FROM tags t JOIN tags p ON p.id = t.parent_tag_id WHERE t.name = 'dog'"),
              "animals");
    // A label without a category still becomes a tag, but one with no parent.
    EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM tags WHERE name = 'unknown' AND parent_tag_id IS NULL"), 1);
  }
  const auto t = tags_of(p);
  // The parent is attached to the photo as well, with no confidence because no detection names it.
  // The dog carries 0.9, the higher of its two.
  EXPECT_NE(t.find(R"("name":"animals","source":"ai","confidence":null)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("name":"dog","source":"ai","confidence":0.9)"), std::string::npos) << t;
  // A second run with lower confidences keeps the higher one.
  {
    auto c = db.db().lock();
    c->execute("UPDATE detections SET confidence = 0.55");
    auto_tag_from_detections(*c, p);
  }
  EXPECT_NE(tags_of(p).find(R"("name":"dog","source":"ai","confidence":0.9)"), std::string::npos);
}

TEST_F(AutoTagTest, ManualTagsAreReused) {
  const auto p = db.add_photo("/a.jpg");
  {
    auto c = db.db().lock();
    // The ids follow the insertion order: pets 1, dog 2, Zebra 3. The statements below rely on
    // these numbers.
    c->execute("INSERT INTO tags (name) VALUES ('pets'), ('dog'), ('Zebra')");
    c->execute("UPDATE tags SET parent_tag_id = 1 WHERE name = 'dog'");
    c->execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, 2), (?1, 3)", p);
  }
  detect(p, "dog", 0.8, "[1]");
  detect(p, "bear", 0.8, "[1]");
  auto c = db.db().lock();
  auto_tag_from_detections(*c, p);
  // Two sources are at play: the tag itself stays "manual", while its assignment to this photo,
  // checked below, turns to "ai".
  EXPECT_EQ(c->query_opt_text("SELECT source FROM tags WHERE name = 'dog'"), "manual");
  EXPECT_EQ(c->query_i64("SELECT parent_tag_id FROM tags WHERE name = 'dog'"), 1);  // user's parent kept
  auto row = c->prepare("SELECT source, confidence FROM photo_tags WHERE tag_id = 2");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.get_text(0), "ai");
  EXPECT_TRUE(row.is_null(1));  // MAX with NULL stays NULL
  // Manual before ai; names in byte order (upper case first).
  const auto listed = photo_tags_json(*c, p);
  // The four are Zebra, dog, the new bear and the category "animals". The user's parent "pets" is
  // not attached to the photo.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["name"], "Zebra");
  EXPECT_EQ(listed[0]["source"], "manual");
  EXPECT_EQ(listed[1]["name"], "animals");
  EXPECT_EQ(listed[2]["name"], "bear");
  EXPECT_EQ(listed[3]["name"], "dog");
}

TEST_F(AutoTagTest, TagCommands) {
  const auto a = db.add_photo("/a.jpg"), b = db.add_photo("/b.jpg"), trashed = db.add_photo("/t.jpg");
  {
    auto c = db.db().lock();
    c->execute("INSERT INTO tags (name) VALUES ('x'), ('y'), ('only-trash')");
    // Tag 1 is on all three photos, tag 2 on b alone, and tag 3 only on the photo that is put in
    // the trash next.
    c->execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, 1), (?2, 1), (?2, 2), (?3, 3), (?3, 1)", a, b,
               trashed);
    c->execute("UPDATE photos SET deleted_at = '2024-01-01' WHERE id = ?1", trashed);
    c->execute("UPDATE photos SET captured_at = '2020-01-01' WHERE id = ?1", a);
  }
  auto c = db.db().lock();
  // Tag x counts 2, not 3, since the trashed photo is left out, and "only-trash" is not listed at
  // all. Photo a, the only one with a capture date, is the cover of x.
  EXPECT_EQ(list_ai_tags_json(*c).dump(),
            R"([{"id":1,"name":"x","source":"manual","photo_count":2,"cover_photo_id":)" + std::to_string(a) +
                R"(},{"id":2,"name":"y","source":"manual","photo_count":1,"cover_photo_id":)" + std::to_string(b) +
                "}]");
  EXPECT_EQ(photos_with_tag(*c, 1), (std::vector<std::int64_t>{a, b}));
  remove_ai_tag(*c, b, 1);
  remove_ai_tag(*c, b, 99);  // no such assignment: fine
  EXPECT_EQ(photos_with_tag(*c, 1), (std::vector<std::int64_t>{a}));
  // Removing an assignment leaves the tag rows alone, so all three tags are still there.
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM tags"), 3);
}

}  // namespace
}  // namespace glimmerdeck::ai
