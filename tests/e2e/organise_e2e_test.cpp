// Albums, smart albums, duplicate groups and bursts through the real program.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/connection.h"
#include "support/e2e.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;

// Writes photo rows straight into the running program's library (WAL lets a
// second connection write beside it).
class Rows {
 public:
  // The command in the comma expression is answered before the file is opened. The library id is
  // read once here and reused for every photo, so a library row must already exist.
  explicit Rows(E2eApp& app) : conn_((app.call("list_albums"), app.db_path())) {
    db::prepare_connection(conn_);
    library_ = conn_.query_i64("SELECT id FROM libraries LIMIT 1");
  }
  // The serial makes uuid, path and filename unique, so photos can differ only in the date, hash
  // and size a test cares about. Without a hash the photo has nothing to match as an exact
  // duplicate.
  std::int64_t photo(std::optional<std::string> captured_at, std::optional<std::string> sha256 = std::nullopt,
                     std::int64_t size = 10) {
    int n = ++serial_;
    conn_.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, captured_at, width)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 4000)",
        fmt::format("e2e-{}", n), library_, fmt::format("/e2e/{}.jpg", n), fmt::format("{}.jpg", n), size, sha256,
        captured_at);
    return conn_.last_insert_rowid();
  }

 private:
  db::Connection conn_;
  std::int64_t library_ = 0;
  int serial_ = 0;
};

TEST(OrganiseE2e, AlbumsAndSmartAlbums) {
  E2eApp app;
  Rows rows(app);
  std::int64_t p1 = rows.photo("2024-01-01T00:00:00"), p2 = rows.photo(std::nullopt);

  json album = app.call("create_album", {{"name", "Trip"}});
  ASSERT_TRUE(album.is_number_integer());
  // 9999 has no photo row, so the foreign key refuses the call even though `p1` is valid.
  EXPECT_EQ(app.call_err("add_to_album", {{"albumId", album}, {"photoIds", {p1, 9999}}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(app.call_err("create_album", {{"name", "x"}, {"parentId", 4242}}),
            "Database error: FOREIGN KEY constraint failed");
  // `p1` is listed twice, but membership is stored once: the count below is 2, not 3.
  EXPECT_EQ(app.call("add_to_album", {{"albumId", album}, {"photoIds", {p1, p2, p1}}}), nullptr);
  // Half a position is accepted: latitude is set, longitude stays null, and the label is stored
  // beside them.
  EXPECT_EQ(app.call("set_album_location", {{"id", album}, {"geoLat", 48}, {"geoLng", nullptr}, {"geoLabel", "Paris"}}),
            nullptr);

  // Only "Trip" is listed, so the album with the unknown parent left no row behind.
  auto listed = app.call_ordered("list_albums");
  ASSERT_EQ(listed.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.back(), "sort_mode");
  EXPECT_EQ(listed[0]["photo_count"], 2);
  EXPECT_EQ(listed[0]["geo_label"], "Paris");
  EXPECT_EQ(listed[0]["geo_lat"], 48.0);

  // The range covers the date of `p1`. `p2` has no capture date and so does not match.
  json smart = app.call("create_album", {{"name", "Dated"}, {"kind", "smart"},
                                         {"ruleJson", R"({"kind":"DateRange","from":"2024","to":"2025"})"}});
  json evaluated = app.call("evaluate_smart_album", {{"albumId", smart}});
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_EQ(evaluated[0]["id"], p1);
  // A smart album without a rule matches nothing, rather than the whole library. An ordinary album
  // also evaluates to nothing, even though two photos were added to it by hand.
  json empty_rule = app.call("create_album", {{"name", "Empty"}, {"kind", "smart"}});
  EXPECT_EQ(app.call("evaluate_smart_album", {{"albumId", empty_rule}}), json::array());
  EXPECT_EQ(app.call("evaluate_smart_album", {{"albumId", album}}), json::array());
  // A rule that does not parse is refused when the album is made, not when it is shown.
  EXPECT_EQ(app.call_err("create_album", {{"name", "Broken"}, {"kind", "smart"}, {"ruleJson", "{\"kind\":\"Tag\"}"}}),
            "Invalid input: smart rule `{\"kind\":\"Tag\"}` does not parse: missing field `tag_id` in struct variant "
            "SmartRule::Tag");
  // A fractional limit is refused while the arguments are read and is not cut down to 1.
  EXPECT_EQ(app.call_err("evaluate_smart_album", {{"albumId", smart}, {"limit", 1.5}}),
            "invalid args `limit` for command `evaluate_smart_album`: invalid type: floating point `1.5`, expected i64");
  // Trip, Dated and Empty. The two refused albums, "x" and "Broken", are not among them.
  EXPECT_EQ(app.call("list_albums").size(), 3u);
}

TEST(OrganiseE2e, DuplicatesAndBursts) {
  E2eApp app;
  Rows rows(app);
  // Even 8.0 is refused: the argument must be written as an integer, and a whole-valued float does
  // not count as one.
  for (json bad : {json(8.5), json(8.0), json(-1), json("8")}) {
    std::string err = app.call_err("find_duplicates", {{"similarity", bad}});
    EXPECT_EQ(err.rfind("invalid args `similarity` for command `find_duplicates`: ", 0), 0u) << err;
  }
  // Three shots one second apart make a burst. The second writes its date with a space instead of
  // "T", so both spellings must be understood. Only `a` and `b` share a hash.
  std::int64_t a = rows.photo("2024-05-01T10:00:00", "same", 100);
  std::int64_t b = rows.photo("2024-05-01 10:00:01", "same", 300);
  std::int64_t c = rows.photo("2024-05-01T10:00:02", std::nullopt, 50);
  // A null similarity is allowed, and the one group that comes back is the exact match.
  auto groups = app.call_ordered("find_duplicates", {{"similarity", nullptr}});
  ASSERT_EQ(groups.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = groups[0].begin(); it != groups[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "hash", "photos", "wasted_bytes"}));
  EXPECT_EQ(groups[0]["kind"], "exact");
  EXPECT_EQ(groups[0]["hash"], "same");
  // The copies take 100 and 300 bytes. Keeping the largest leaves 100 bytes that could be freed.
  EXPECT_EQ(groups[0]["wasted_bytes"], 100);
  EXPECT_EQ(groups[0]["photos"][1]["id"], b);

  EXPECT_EQ(app.call("detect_bursts"), 1);
  EXPECT_EQ(app.call("list_bursts"), json::array({1}));
  json members = app.call("list_burst_photos", {{"burstId", 1}});
  ASSERT_EQ(members.size(), 3u);
  // Members come in capture order, and one is already marked as the pick before anybody has
  // chosen.
  EXPECT_EQ(members[0]["id"], a);
  EXPECT_EQ(members[2]["burst_pick"], true);
  EXPECT_EQ(app.call("pick_burst", {{"burstId", 1}, {"photoId", a}}), nullptr);
  // Burst 2 does not exist. The refusal must not disturb the pick just made in burst 1, which is
  // read back next.
  EXPECT_EQ(app.call_err("pick_burst", {{"burstId", 2}, {"photoId", a}}),
            fmt::format("Invalid input: photo {} is not in burst 2", a));
  EXPECT_EQ(app.call("list_burst_photos", {{"burstId", 1}})[0]["burst_pick"], true);
  EXPECT_EQ(app.call("ungroup_burst", {{"burstId", 1}}), nullptr);
  EXPECT_EQ(app.call("list_bursts"), json::array());
  (void)c;
  // `rows` is still in scope, so its connection to the library is open while the program closes.
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
