// Tags, per-photo marks and the statistics.
#include <gtest/gtest.h>

#include "fixture.h"
#include "queries/flags.h"
#include "queries/listing.h"
#include "queries/stats.h"
#include "queries/tags.h"

namespace glimmerdeck::queries {
namespace {

// Holds the database for the tag, flag and statistics tests. Its helpers read stored columns
// straight from SQL, so a setter is not checked through the code under test.
class MarksTest : public ::testing::Test {
 protected:
  testkit::QueryDb db;
  // A column name cannot be bound as a parameter, so it is pasted into the statement and must be a
  // literal from these tests. The id is bound as usual.
  std::int64_t col(const char* column, std::int64_t id) {
    return db.conn().query_i64(std::string("SELECT ") + column + " FROM photos WHERE id = ?1", id);
  }
  std::int64_t assignments() { return db.conn().query_i64("SELECT COUNT(*) FROM photo_tags"); }
};

TEST_F(MarksTest, CreateAndListTags) {
  EXPECT_TRUE(list_tags(db.conn()).empty());
  auto b = create_tag(db.conn(), "b", "red");
  EXPECT_EQ(create_tag(db.conn(), "b", "blue"), b);  // existing tag, colour kept
  // Tag names are matched case-sensitively, so "B" is a new tag beside "b". The listing sorts by
  // the same rule, which puts the capital before both small letters.
  auto big_b = create_tag(db.conn(), "B", std::nullopt);
  EXPECT_NE(big_b, b);
  create_tag(db.conn(), "a", std::nullopt);
  std::vector<std::string> names;
  for (const auto& t : list_tags(db.conn())) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));
  // The third entry is "b", which still has the colour from its first creation and not the "blue"
  // of the second call.
  EXPECT_EQ(list_tags(db.conn())[2].color, "red");
  EXPECT_EQ(dump_json(tag_json(list_tags(db.conn())[0])),
            R"({"id":)" + std::to_string(big_b) + R"(,"name":"B","color":null,"parent_tag_id":null})");
}

TEST_F(MarksTest, NestingTags) {
  auto parent = create_tag(db.conn(), "places", std::nullopt);
  auto child = create_tag(db.conn(), "beach", std::nullopt);
  set_tag_parent(db.conn(), child, parent);
  EXPECT_EQ(list_tags(db.conn())[0].parent_tag_id, parent);  // "beach" sorts first
  set_tag_parent(db.conn(), child, child);                   // no cycle check
  EXPECT_EQ(list_tags(db.conn())[0].parent_tag_id, child);
  set_tag_parent(db.conn(), child, std::nullopt);
  EXPECT_EQ(list_tags(db.conn())[0].parent_tag_id, std::nullopt);
  try {
    // An unknown parent breaks the foreign key and throws, whereas an unknown child, tried further
    // down, matches no row and passes quietly.
    set_tag_parent(db.conn(), child, 4242);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: FOREIGN KEY constraint failed");
  }
  set_tag_parent(db.conn(), 9999, parent);  // unknown tag: nothing to update
  // Deleting a parent clears its children's reference.
  set_tag_parent(db.conn(), child, parent);
  db.conn().execute("DELETE FROM tags WHERE id = ?1", parent);
  EXPECT_EQ(list_tags(db.conn())[0].parent_tag_id, std::nullopt);
}

TEST_F(MarksTest, AssignIsAllOrNothing) {
  auto p1 = db.add_photo({});
  auto p2 = db.add_photo({});
  auto tag = create_tag(db.conn(), "t", std::nullopt);
  try {
    // The two valid ids come before the unknown one, so an assignment that kept its partial work
    // would leave two rows behind.
    assign_tag(db.conn(), {p1, p2, 777}, tag);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(assignments(), 0);
  // The failed call must also end its own transaction, or the next call on this connection would
  // run inside it.
  EXPECT_FALSE(db.conn().in_transaction());
  EXPECT_THROW(assign_tag(db.conn(), {p1}, 888), AppError);

  assign_tag(db.conn(), {}, tag);
  unassign_tag(db.conn(), {}, tag);
  EXPECT_EQ(assignments(), 0);

  // An AI assignment keeps its source and confidence when assigned again.
  db.conn().execute("INSERT INTO photo_tags (photo_id, tag_id, confidence, source) VALUES (?1, ?2, 0.8, 'ai')", p1, tag);
  // Covers both repeats: p1 already has the tag from the AI row, and p2 is listed twice in one
  // call. Neither may fail or add a second row.
  assign_tag(db.conn(), {p1, p2, p2}, tag);
  EXPECT_EQ(db.conn().query_opt_text("SELECT source FROM photo_tags WHERE photo_id = ?1", p1), "ai");
  EXPECT_EQ(db.conn().query_opt_text("SELECT source FROM photo_tags WHERE photo_id = ?1", p2), "manual");
  EXPECT_EQ(photo_tags(db.conn(), p1).size(), 1u);
  EXPECT_TRUE(photo_tags(db.conn(), 5555).empty());

  // Two rows exist at this point, one for each photo. Removing the one for p1 leaves the manual
  // row for p2, and the id without a photo is ignored.
  unassign_tag(db.conn(), {p1, 5555}, tag);  // the AI assignment goes too
  EXPECT_EQ(assignments(), 1);
}

TEST_F(MarksTest, FlagsAndClamps) {
  auto p = db.add_photo({});
  auto trashed = db.add_photo({.hidden = true, .deleted = true});
  // Ratings are held within 0 to 5. The last pair stores 3, which the check at the end of the test
  // relies on.
  for (auto [given, stored] : std::vector<std::pair<int, int>>{{7, 5}, {-2, 0}, {3, 3}}) {
    set_rating(db.conn(), {p, trashed}, given);
    EXPECT_EQ(col("rating", p), stored);
    EXPECT_EQ(col("rating", trashed), stored);  // trashed and hidden are updated too
  }
  // Flags are held within -1 to 1, tested down to the smallest 32-bit integer.
  for (auto [given, stored] : std::vector<std::pair<int, int>>{{5, 1}, {-3, -1}, {0, 0}, {INT32_MIN, -1}}) {
    set_flag(db.conn(), {p}, given);
    EXPECT_EQ(col("flag", p), stored);
  }
  // Unlike ratings and flags, a colour label is stored as given, with no range applied.
  set_color_label(db.conn(), p, 42);
  EXPECT_EQ(col("color_label", p), 42);
  set_color_label(db.conn(), p, std::nullopt);
  // Read as optional text because the stored value is NULL here, and an integer result could not
  // be told apart from a number.
  EXPECT_EQ(db.conn().query_opt_text("SELECT color_label FROM photos WHERE id = ?1", p), std::nullopt);
  set_favorite(db.conn(), p, true);
  set_hidden(db.conn(), p, true);
  EXPECT_EQ(col("favorite", p), 1);
  EXPECT_EQ(col("hidden", p), 1);
  set_favorite(db.conn(), 999, true);  // unknown ids change nothing
  set_hidden(db.conn(), 999, true);
  set_rating(db.conn(), {}, 4);
  set_flag(db.conn(), {}, 1);
  EXPECT_EQ(col("rating", p), 3);  // unchanged by the empty list
}

TEST_F(MarksTest, StatisticsCountingRules) {
  EXPECT_EQ(dump_json(stats_json(get_stats(db.conn()))),
            R"({"total":0,"photos":0,"videos":0,"favorites":0,"hidden":0,"trash":0,"bytes":0})");
  // Each size is twice the one before, so a byte total shows exactly which rows were added up.
  db.add_photo({.size_bytes = 10});
  db.add_photo({.favorite = true, .hidden = true, .size_bytes = 20});     // hidden favourite
  db.add_photo({.favorite = true, .deleted = true, .size_bytes = 40});    // trashed favourite
  db.add_photo({.favorite = true, .is_video = true, .size_bytes = 80});   // visible favourite video
  db.add_photo({.hidden = true, .deleted = true, .size_bytes = 160});
  LibraryStats s = get_stats(db.conn());
  // Photos in the trash are left out of the total, while hidden ones count: the plain photo, the
  // hidden favourite and the video make 3.
  EXPECT_EQ(s.total, 3);
  EXPECT_EQ(s.photos, 2);
  EXPECT_EQ(s.videos, 1);
  EXPECT_EQ(s.photos + s.videos, s.total);
  // Only the video counts as a favourite, as the other two marked photos are hidden or trashed.
  // Likewise, the photo that is both hidden and trashed counts under trash alone.
  EXPECT_EQ(s.favorites, 1);
  EXPECT_EQ(s.hidden, 1);
  EXPECT_EQ(s.trash, 2);
  // 10 + 20 + 80 = 110, the photos outside the trash; the trashed 40 and 160 are not included.
  EXPECT_EQ(s.bytes, 110);
}

TEST(StatsWithoutSchema, EveryCountIsZero) {
  testkit::TempDir dir;
  // Opened directly, without the fixture that the other tests use, so the tables that get_stats
  // reads do not exist. The directory is declared first and so outlives the connection.
  db::Connection bare(dir.path() / "bare.db");
  LibraryStats s = get_stats(bare);
  EXPECT_EQ(s.total + s.photos + s.videos + s.favorites + s.hidden + s.trash + s.bytes, 0);
}

}  // namespace
}  // namespace glimmerdeck::queries
