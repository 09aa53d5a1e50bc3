// Libraries, full-text search and map points.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "queries/libraries.h"
#include "queries/file_lock.h"
#include "queries/search.h"

namespace glimmerdeck::queries {
namespace {

class LibrariesSearchTest : public ::testing::Test {
 protected:
  testkit::QueryDb db;

  // Writes the full-text row by hand. Its rowid has to be the photo's id, because that is how the
  // search finds the photo again. The texts may differ from the photo's own columns, which lets a
  // test choose exactly what matches.
  void index(std::int64_t id, const std::string& filename, const std::string& camera = "",
             const std::string& tags = "", const std::string& albums = "") {
    db.conn().execute("INSERT INTO photos_fts (rowid, filename, camera, tags, album_names) VALUES (?1, ?2, ?3, ?4, ?5)",
                      id, filename, camera, tags, albums);
  }
  // Sorted by name, so tests using this check which photos are found but not their ranking.
  std::vector<std::string> search(const std::string& q, std::optional<std::int64_t> limit = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& p : search_fts(db.conn(), q, limit)) out.push_back(p.filename);
    std::sort(out.begin(), out.end());
    return out;
  }
  // A nullopt is stored as NULL, for a photo with only half a position.
  void gps(std::int64_t id, std::optional<double> lat, std::optional<double> lng) {
    db.conn().execute("INSERT INTO exif (photo_id, gps_lat, gps_lng) VALUES (?1, ?2, ?3)", id, lat, lng);
  }
};

TEST_F(LibrariesSearchTest, CreateAndList) {
  // Neither a repeated name, nor a folder that doesn't exist, nor an empty path is refused.
  auto a = create_library(db.conn(), "Trips", "/no/such/folder");
  auto b = create_library(db.conn(), "Trips", "");
  EXPECT_LT(a, b);
  db.conn().execute("UPDATE libraries SET is_default = 1 WHERE id = ?1", a);
  auto libs = list_libraries(db.conn());
  // Fatal, because the lines below index the list. They also rely on the order of creation.
  ASSERT_EQ(libs.size(), 3u);  // the fixture's own library first
  EXPECT_EQ(libs[1].id, a);
  EXPECT_TRUE(libs[1].is_default);
  EXPECT_FALSE(libs[2].is_default);
  // A uuid in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(libs[1].uuid.size(), 36u);
  EXPECT_NE(libs[1].uuid, libs[2].uuid);
  EXPECT_EQ(libs[1].created_at.size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
  Json j = library_json(libs[1]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected order isn't alphabetical, so the JSON object has to keep its keys in the order
  // they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uuid", "name", "root_path", "is_default", "created_at"}));
}

// Each of the four indexed columns holds one word starting with "sun" in a different photo, so a
// column left out of the search would show up as a missing name. The hidden and trashed photos are
// indexed too and must be filtered out by their photo row.
TEST_F(LibrariesSearchTest, FullTextPrefixSearch) {
  index(db.add_photo({.filename = "sunset.jpg"}), "sunset.jpg");
  index(db.add_photo({.filename = "x.jpg"}), "x.jpg", "Sunrise camera");
  index(db.add_photo({.filename = "y.jpg"}), "y.jpg", "", "sunflower");
  index(db.add_photo({.filename = "z.jpg"}), "z.jpg", "", "", "Sunday album");
  index(db.add_photo({.filename = "moon.jpg"}), "moon.jpg");
  index(db.add_photo({.filename = "hidden_sun.jpg", .hidden = true}), "hidden_sun.jpg");
  index(db.add_photo({.filename = "trashed_sun.jpg", .deleted = true}), "trashed_sun.jpg");
  using V = std::vector<std::string>;
  EXPECT_EQ(search("sun"), (V{"sunset.jpg", "x.jpg", "y.jpg", "z.jpg"}));
  // A negative limit means no limit, as in SQLite's own LIMIT.
  EXPECT_EQ(search("sun", -1).size(), 4u);
  EXPECT_EQ(search("sun", 2).size(), 2u);
  EXPECT_EQ(search("moon"), (V{"moon.jpg"}));
  // Awkward texts answer what matches or nothing, never an error.
  for (const char* q : {"", "\"", "\"sun", "sun\"", "(sun", "sun)", "sun AND", "OR", "NOT sun", "NEAR(", "*", "^",
                        "sun:", "filename:", "a'b", "\"sun\" OR moon", "-", "{filename}: sun", "\xff\xfe"}) {
    EXPECT_NO_THROW(search(q)) << q;
  }
  EXPECT_TRUE(search("").empty());
  // A lone quote is a syntax error in an FTS5 query, and it has to end up as an empty answer.
  EXPECT_TRUE(search("\"sun").empty());
  // The column prefix keeps its FTS5 meaning, so the photos matching by camera, tag or album drop
  // out.
  EXPECT_EQ(search("filename:sun"), (V{"sunset.jpg"}));
}

// Ranking on ids first must answer what ranking whole rows answered: the
// same records (the file's lock included) in the same order, ties in rank
// too, for every limit.
TEST_F(LibrariesSearchTest, RankedIdsGiveTheWholeRowQuerysAnswer) {
  std::vector<std::int64_t> ids;
  // Photo 4 is hidden and photo 7 trashed, but both are indexed below like the rest, so they take
  // part in the ranking. If a limit were applied before they are filtered out, the answer would
  // come out short.
  for (int i = 0; i < 12; ++i) {
    ids.push_back(db.add_photo({.filename = "p" + std::to_string(i) + ".jpg", .hidden = i == 4, .deleted = i == 7}));
  }
  // Indexed out of id order; equal texts rank equal. Two rows (of two
  // libraries) share a file, one of them locked, which makes both read locked.
  for (int i = 11; i >= 0; --i) {
    const std::string tags = i % 3 == 0 ? "beach beach sunset" : i % 3 == 1 ? "beach" : "beach dog cat bird";
    index(ids[static_cast<std::size_t>(i)], "p.jpg", "", tags);
  }
  db.conn().execute("UPDATE photos SET library_id = ?1 WHERE id = ?2", db.add_library("Other"), ids[5]);
  db.conn().execute("UPDATE photos SET path = '/shared.jpg' WHERE id IN (?1, ?2)", ids[2], ids[5]);
  db.conn().execute("UPDATE photos SET locked = 1 WHERE id = ?1", ids[5]);
  index(db.add_photo({.filename = "moon.jpg"}), "moon.jpg");

  // The reference answer: one query that joins, filters, ranks and limits complete rows. Keep it
  // independent of search_fts, or the comparison proves nothing.
  auto whole_rows = [&](const std::string& q, std::int64_t limit) {
    auto st = db.conn().prepare(
        "SELECT " + photo_select_sql("p") + " FROM photos p JOIN photos_fts f ON f.rowid = p.id "
        "WHERE photos_fts MATCH ?1 AND p.deleted_at IS NULL AND p.hidden = 0 ORDER BY rank LIMIT ?2");
    // The star makes the last word a prefix, so "sun" finds "sunset".
    st.bind(1, q + "*");
    st.bind(2, limit);
    std::vector<Photo> out;
    while (st.step()) out.push_back(map_photo_row(st));
    return out;
  };
  for (const std::string q : {"beach", "dog", "sun", "moon", "p", "nothing"}) {
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{-1},
                                              std::optional<std::int64_t>{0}, std::optional<std::int64_t>{1},
                                              std::optional<std::int64_t>{5}}) {
      // The reference needs a number, so a missing limit is replaced by the default that the
      // search is expected to use.
      const auto expected = whole_rows(q, limit.value_or(kDefaultSearchLimit));
      const auto found = search_fts(db.conn(), q, limit);
      auto ids_of = [](const std::vector<Photo>& photos) {
        std::vector<std::int64_t> ids;
        for (const auto& p : photos) ids.push_back(p.id);
        return ids;
      };
      const std::string label = q + " limit " + (limit ? std::to_string(*limit) : "default");
      // The ids come first because a mismatch there prints a readable list; the next two checks
      // compare whole records and their written form.
      EXPECT_EQ(ids_of(found), ids_of(expected)) << label;
      EXPECT_TRUE(found == expected) << label;
      EXPECT_TRUE(write_photos(found) == write_photos(expected)) << label;
    }
  }
  // The fixture really has ties and a locked file among the answers.
  const auto all = search_fts(db.conn(), "beach", -1);
  // All twelve are tagged with "beach", less the hidden and the trashed one. If this number or the
  // checks below stopped holding, the comparisons above could pass without testing ties or locks.
  ASSERT_EQ(all.size(), 10u);
  // Only photo 5 was marked as locked. Photo 2 reads as locked just because it has the same path,
  // so this shows the lock being taken from the file and not the row.
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Photo& p) { return p.id == ids[2] && p.locked; }));
  std::vector<std::int64_t> order;
  for (const auto& p : all) order.push_back(p.id);
  // If the ranking happened to equal id order, a search that ignored rank would pass unnoticed.
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(LibrariesSearchTest, MapPoints) {
  auto a = db.add_photo({});
  auto zero = db.add_photo({});
  auto no_lng = db.add_photo({});
  auto hidden = db.add_photo({.hidden = true});
  auto trashed = db.add_photo({.deleted = true});
  gps(a, 48.5, 2.25);
  // Zero is a real coordinate and must not be taken for a missing one, so this photo is expected
  // among the points, while the one without a longitude isn't.
  gps(zero, 0.0, 0.0);
  gps(no_lng, 10.0, std::nullopt);
  gps(hidden, 1.0, 1.0);
  gps(trashed, 1.0, 1.0);
  auto points = list_geo_points(db.conn(), std::nullopt);
  ASSERT_EQ(points.size(), 2u);
  // The order of the points isn't part of what is tested, so they are sorted before being indexed.
  std::sort(points.begin(), points.end(), [](auto& x, auto& y) { return x.photo_id < y.photo_id; });
  EXPECT_EQ(dump_json(geo_point_json(points[0])), R"({"photo_id":)" + std::to_string(a) + R"(,"lat":48.5,"lng":2.25})");
  EXPECT_EQ(points[1].photo_id, zero);
  // A missing limit gives 50000, and a given one is brought into the range 1 to 200000: 0 and -5
  // become 1, and 10000000 becomes 200000.
  for (auto [given, used] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {std::nullopt, 50000}, {0, 1}, {-5, 1}, {1, 1}, {2, 2}, {10000000, 200000}}) {
    EXPECT_EQ(geo_points_limit(given), used);
  }
  // The limit of 0 is raised to 1, so one of the two points comes back rather than none.
  EXPECT_EQ(list_geo_points(db.conn(), 0).size(), 1u);
}

}  // namespace
}  // namespace glimmerdeck::queries
