// The photo library commands through the real program: listings and pages,
// tags, marks, statistics, libraries, search and map points.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "db/connection.h"
#include "support/e2e.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;

// Writes rows straight into the running program's library file (WAL lets a
// second connection write beside it).
class Seeder {
 public:
  // The first answer means set-up is over and the file exists, migrated.
  explicit Seeder(E2eApp& app) : conn_((app.call("list_libraries"), app.db_path())) { db::prepare_connection(conn_); }
  db::Connection& conn() { return conn_; }
  // Looked up on each call, so photos go to the library that is marked as default at that moment.
  std::int64_t library() { return conn_.query_i64("SELECT id FROM libraries WHERE is_default = 1"); }
  // Size is fixed at 10 bytes, which the statistics test adds up. `deleted` puts the photo in the
  // trash by giving it a deletion time; otherwise that column stays NULL.
  std::int64_t photo(const std::string& filename, std::optional<std::string> captured_at, bool hidden = false,
                     bool deleted = false) {
    int n = ++serial_;
    conn_.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, captured_at, hidden,"
        " deleted_at) VALUES (?1, ?2, ?3, ?4, 10, 0, ?5, ?6, ?7)",
        fmt::format("e2e-{}", n), library(), fmt::format("/e2e/{}/{}", n, filename), filename, captured_at, hidden,
        deleted ? std::optional<std::string>("2024-01-01T00:00:00") : std::nullopt);
    return conn_.last_insert_rowid();
  }

 private:
  db::Connection conn_;
  int serial_ = 0;
};

TEST(PhotosE2e, PagingWalksEveryPhotoOnceInOrder) {
  E2eApp app;
  Seeder seed(app);
  std::vector<std::int64_t> dated, undated;
  {
    // One transaction turns 481 inserts into a single commit, and the program sees none of them
    // until then. The block ends it before the first query.
    db::Transaction tx(seed.conn());
    // Twenty photos share each timestamp, so the order within a day depends on the id. The last
    // index, 449, gives day 23, which holds only ten. Two-digit days make text order match date
    // order.
    for (int i = 0; i < 450; ++i)
      dated.push_back(seed.photo("d.jpg", fmt::format("2023-05-{:02}T12:00:00", 1 + i / 20)));
    for (int i = 0; i < 30; ++i) undated.push_back(seed.photo("u.jpg", std::nullopt));
    // Dated later than all the others, so it would come first on page one if trashed photos were
    // not left out.
    seed.photo("gone.jpg", "2030-01-01T00:00:00", false, true);
    tx.commit();
  }
  EXPECT_EQ(app.call("count_photos", {{"filter", json::object()}}), 480);

  std::vector<std::int64_t> seen;
  std::vector<std::size_t> sizes;
  json cursor = nullptr;
  // Three pages are expected. The bound of ten makes a cursor that never becomes null fail the
  // test instead of looping for ever.
  for (int guard = 0; guard < 10; ++guard) {
    // `request` keeps the raw text, where the key order can be seen; a parsed `json` object sorts
    // its keys. The null cursor asks for the first page.
    Reply r = app.request("query_photos_page", {{"filter", json::object()}, {"cursor", cursor}});
    ASSERT_TRUE(r.ok) << r.raw;
    // Keys leave in the records' own order.
    ASSERT_NE(r.raw.find(R"("ok":{"items":[{"id":)"), std::string::npos) << r.raw.substr(0, 200);
    EXPECT_NE(r.raw.find(R"(,"next_cursor":)"), std::string::npos);
    sizes.push_back(r.value["items"].size());
    for (const auto& item : r.value["items"]) seen.push_back(item["id"].get<std::int64_t>());
    cursor = r.value["next_cursor"];
    if (cursor.is_null()) break;
  }
  // Without a page size, 200 are sent. The last page holds 50 dated and 30 undated photos, so the
  // walk crosses from one kind to the other within a page.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 80}));
  std::vector<std::int64_t> expected;
  // Newest capture first (20 photos per day, ties by descending id), then undated by descending id.
  std::vector<std::pair<std::string, std::int64_t>> order;
  // Pairs of day and id sorted in descending order give the newest day first and, within a day,
  // the highest id first.
  for (std::size_t i = 0; i < dated.size(); ++i)
    order.emplace_back(fmt::format("2023-05-{:02}", 1 + i / 20), dated[i]);
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a > b; });
  for (auto& o : order) expected.push_back(o.second);
  for (auto it = undated.rbegin(); it != undated.rend(); ++it) expected.push_back(*it);
  EXPECT_EQ(seen, expected);

  // The array form of a cursor and clamped page sizes.
  json page = app.call("query_photos_page",
                       {{"filter", json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})},
                        {"cursor", json::array({nullptr, undated[5]})},
                        {"pageSize", 0}});
  // Page size 0 is raised to 1. The cursor stands on undated photo 5, and as ids descend, the next
  // one is photo 4. Photos 3 to 0 still follow, so a further cursor is returned.
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["id"], undated[4]);
  EXPECT_EQ(page["next_cursor"], json({{"captured_at", nullptr}, {"id", undated[4]}}));
  EXPECT_EQ(app.call("query_photo_ids", {{"filter", {{"limit", 0}}}}).size(), 1u);
  // Ascending order puts undated photos before dated ones, starting with the lowest id.
  EXPECT_EQ(app.call("query_photos", {{"filter", {{"limit", 3}, {"sort", "captured_asc"}}}})[0]["id"], undated[0]);

  // Argument errors name the record the reader expected.
  EXPECT_EQ(app.call_err("query_photos_page", {{"filter", json::object()}, {"cursor", {{"captured_at", "x"}}}}),
            "invalid args `cursor` for command `query_photos_page`: missing field `id`");
  EXPECT_EQ(app.call_err("query_photos", {{"filter", json::array({1, 2})}}),
            "invalid args `filter` for command `query_photos`: invalid length 2, expected struct PhotoFilter with 14 "
            "elements");
  EXPECT_EQ(app.call_err("query_photos_page", {{"filter", json::object()}, {"pageSize", "9"}}),
            "invalid args `pageSize` for command `query_photos_page`: invalid type: a string, expected i64");
  EXPECT_EQ(app.call_err("get_photo", {{"id", 999999}}), "Database error: Query returned no rows");
  EXPECT_EQ(app.close(), 0);
}

TEST(PhotosE2e, TagsMarksAndStatistics) {
  E2eApp app;
  Seeder seed(app);
  auto a = seed.photo("a.jpg", "2024-01-01T00:00:00");
  auto b = seed.photo("b.jpg", std::nullopt);

  auto tag = app.call("create_tag", {{"name", "Beach"}, {"color", "#00f"}}).get<std::int64_t>();
  // Creating a tag that exists returns its id. The missing colour does not erase the old one: the
  // list below still shows "#00f".
  EXPECT_EQ(app.call("create_tag", {{"name", "Beach"}}), tag);
  auto parent = app.call("create_tag", {{"name", "Places"}}).get<std::int64_t>();
  EXPECT_EQ(app.call("set_tag_parent", {{"tagId", tag}, {"parentTagId", parent}}), nullptr);
  Reply tags = app.request("list_tags");
  EXPECT_NE(tags.raw.find(fmt::format(R"([{{"id":{},"name":"Beach","color":"#00f","parent_tag_id":{}}})", tag, parent)),
            std::string::npos)
      << tags.raw;
  // One unknown photo fails the whole call. The next line shows that `a`, although valid and
  // listed first, was not tagged either.
  EXPECT_EQ(app.call_err("assign_tag", {{"photoIds", {a, b, 424242}}, {"tagId", tag}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(app.call("photo_tags", {{"photoId", a}}), json::array());
  EXPECT_EQ(app.call("assign_tag", {{"photoIds", {a, b}}, {"tagId", tag}}), nullptr);
  EXPECT_EQ(app.call("count_photos", {{"filter", {{"tag_id", tag}}}}), 2);
  EXPECT_EQ(app.call("unassign_tag", {{"photoIds", {b}}, {"tagId", tag}}), nullptr);
  EXPECT_EQ(app.call("photo_tags", {{"photoId", a}})[0]["name"], "Beach");
  EXPECT_EQ(app.call("set_tag_parent", {{"tagId", tag}, {"parentTagId", nullptr}}), nullptr);

  // Values out of range are clamped, not refused: rating 9 is stored as 5, and flag -20 as -1.
  EXPECT_EQ(app.call("set_rating", {{"photoIds", {a, b}}, {"rating", 9}}), nullptr);
  EXPECT_EQ(app.call("set_flag", {{"photoIds", {a}}, {"flag", -20}}), nullptr);
  EXPECT_EQ(app.call("set_color_label", {{"photoId", a}, {"value", 4}}), nullptr);
  // Leaving `value` out clears the label, which reads back as null.
  EXPECT_EQ(app.call("set_color_label", {{"photoId", b}}), nullptr);
  EXPECT_EQ(app.call("set_favorite", {{"photoId", a}, {"value", true}}), nullptr);
  EXPECT_EQ(app.call("set_hidden", {{"photoId", b}, {"value", true}}), nullptr);
  // The answer follows the order of the request. The unknown id is dropped and the repeated one
  // returned twice, giving b, a, b.
  json photos = app.call("get_photos", {{"ids", {b, a, 77777, b}}});
  ASSERT_EQ(photos.size(), 3u);
  EXPECT_EQ(photos[0]["rating"], 5);
  EXPECT_EQ(photos[0]["hidden"], true);
  EXPECT_EQ(photos[0]["color_label"], nullptr);
  EXPECT_EQ(photos[1]["flag"], -1);
  EXPECT_EQ(photos[1]["color_label"], 4);
  EXPECT_EQ(photos[1]["orientation"], 0);
  EXPECT_EQ(app.call("get_photos", {{"ids", json::array()}}), json::array());

  Reply stats = app.request("get_stats");
  // The total includes the hidden photo, and the bytes are two photos of 10 each.
  EXPECT_NE(stats.raw.find(R"("ok":{"total":2,"photos":2,"videos":0,"favorites":1,"hidden":1,"trash":0,"bytes":20})"),
            std::string::npos)
      << stats.raw;
  EXPECT_EQ(app.close(), 0);
}

TEST(PhotosE2e, LibrariesSearchAndMapPoints) {
  E2eApp app;
  json libs = app.call("list_libraries");
  ASSERT_GE(libs.size(), 1u);
  EXPECT_EQ(libs[0]["name"], "My Library");
  EXPECT_EQ(libs[0]["is_default"], true);
  // The root does not exist, and creating the library succeeds all the same.
  auto id = app.call("create_library", {{"name", "Elsewhere"}, {"rootPath", "/no/such/place"}}).get<std::int64_t>();
  Reply listed = app.request("list_libraries");
  // The uuid cannot be known beforehand, so the match stops at its opening quote and goes on from
  // the name in a second check.
  EXPECT_NE(listed.raw.find(fmt::format(R"({{"id":{},"uuid":")", id)), std::string::npos) << listed.raw;
  EXPECT_NE(listed.raw.find(R"("name":"Elsewhere","root_path":"/no/such/place","is_default":false,"created_at":")"),
            std::string::npos);

  Seeder seed(app);
  auto sun = seed.photo("sunset.jpg", std::nullopt);
  auto hid = seed.photo("sunrise.jpg", std::nullopt, true);
  // The index rows are written by hand, with the photo's id as rowid, since that is what links a
  // hit to its photo.
  seed.conn().execute("INSERT INTO photos_fts (rowid, filename, camera, tags, album_names) VALUES (?1, ?2, '', '', '')",
                      sun, "sunset.jpg");
  seed.conn().execute("INSERT INTO photos_fts (rowid, filename, camera, tags, album_names) VALUES (?1, ?2, '', '', '')",
                      hid, "sunrise.jpg");
  // "sun" begins both filenames, but the hidden photo is left out of the result.
  json found = app.call("search_fts", {{"query", "sun"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], sun);
  // Quotes, brackets, operators and column prefixes all mean something in SQLite's full-text query
  // syntax. Typed by a user they must be answered with a list, not a syntax error, even with a
  // limit of -1.
  for (std::string q : {"", "\"", "sun\" OR", "((sun", "AND", "NEAR(sun", "col:sun", "*", "'; DROP TABLE photos; --"}) {
    Reply r = app.request("search_fts", {{"query", q}, {"limit", -1}});
    ASSERT_TRUE(r.ok) << q << " -> " << r.raw;
    EXPECT_TRUE(r.value.is_array()) << q;
  }
  EXPECT_EQ(app.call("count_photos", {{"filter", json::object()}}), 1);  // the table is still there

  // Latitude and longitude 0 form a real position and must not be taken for "no coordinates". The
  // second point belongs to the hidden photo and is left out.
  seed.conn().execute("INSERT INTO exif (photo_id, gps_lat, gps_lng) VALUES (?1, 0.0, 0.0)", sun);
  seed.conn().execute("INSERT INTO exif (photo_id, gps_lat, gps_lng) VALUES (?1, 1.5, 2.5)", hid);
  Reply points = app.request("list_geo_points");
  EXPECT_NE(points.raw.find(fmt::format(R"("ok":[{{"photo_id":{},"lat":0.0,"lng":0.0}}])", sun)), std::string::npos)
      << points.raw;
  // A negative limit still returns the one visible point.
  EXPECT_EQ(app.call("list_geo_points", {{"limit", -5}}).size(), 1u);
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
