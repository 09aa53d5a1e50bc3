// The metadata commands through the real program: sidecars, edits, places,
// rename, custom fields and templates.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;

// Adds photos straight into the running program's library file.
class Seeder {
 public:
  // The comma expression runs `list_libraries` before `db_path()` is handed to `conn_`, so the
  // program has already answered a command when the file is opened. Swapping the two could open
  // the library before it is set up.
  explicit Seeder(E2eApp& app) : conn_((app.call("list_libraries"), app.db_path())) { db::prepare_connection(conn_); }
  db::Connection& conn() { return conn_; }
  // Inserts a row for a photo that has no file on disk. The serial goes into both uuid and path:
  // the second call, with "b.jpg", gives "meta-2" and "/e2e/2/b.jpg", so equal filenames never
  // collide. Passing `std::nullopt` makes an undated photo.
  std::int64_t photo(const std::string& filename, std::optional<std::string> captured_at) {
    const int n = ++serial_;
    conn_.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, captured_at)"
        " VALUES (?1, (SELECT id FROM libraries WHERE is_default = 1), ?2, ?3, 10, 0, ?4)",
        fmt::format("meta-{}", n), fmt::format("/e2e/{}/{}", n, filename), filename, captured_at);
    return conn_.last_insert_rowid();
  }
  // An empty optional compares unequal to every string, so a missing value fails the expectation
  // instead of passing as empty text.
  std::optional<std::string> text(const char* sql, std::int64_t id) { return conn_.query_opt_text(sql, id); }

 private:
  db::Connection conn_;
  int serial_ = 0;
};

TEST(MetadataE2e, SidecarsAndTheirArguments) {
  E2eApp app;
  TempDir dir;
  const std::string path = (dir.path() / "IMG_0001.xmp").string();
  // Description and headline are left out here and must read back as null. The ampersand is
  // special in XML, so the title also checks that escaping survives the round trip.
  EXPECT_EQ(app.call("write_xmp_sidecar",
                     {{"path", path}, {"data", {{"title", "Tom & Jerry"}, {"keywords", {"a", "b"}}, {"rating", 3}}}}),
            nullptr);
  // Comparing the dumped text of the ordered reply pins the key order as well as the values.
  EXPECT_EQ(app.call_ordered("read_xmp_sidecar", {{"path", path}}).dump(),
            R"({"title":"Tom & Jerry","description":null,"keywords":["a","b"],"rating":3,"headline":null})");
  // The same record as a plain array, by position: title, description, keywords, rating, headline.
  // It overwrites the first sidecar, and its null rating reads back as 0, not null.
  EXPECT_EQ(app.call("write_xmp_sidecar", {{"path", path}, {"data", {"T", nullptr, json::array(), nullptr, "H"}}}),
            nullptr);
  EXPECT_EQ(app.call("read_xmp_sidecar", {{"path", path}}),
            (json{{"title", "T"}, {"description", nullptr}, {"keywords", json::array()}, {"rating", 0},
                  {"headline", "H"}}));

  struct Bad { json data; std::string detail; };
  // An array needs all five positions, so lengths 3 and 4 are refused with the length that was
  // found. In the object form `keywords` is required, and a fractional rating is an error rather
  // than being rounded.
  const std::vector<Bad> bad = {
      {{{"title", "x"}}, "missing field `keywords`"},
      {{"T", nullptr, json::array()}, "invalid length 3"},
      {{"T", nullptr, json::array(), 1}, "invalid length 4"},
      {{{"keywords", json::array()}, {"rating", 1.5}}, "rating"},
  };
  for (const auto& b : bad) {
    std::string err = app.call_err("write_xmp_sidecar", {{"path", path}, {"data", b.data}});
    // `rfind(prefix, 0)` can match only at position 0, so a result of 0 means "starts with". The
    // remaining wording is left open.
    EXPECT_EQ(err.rfind("invalid args `data` for command `write_xmp_sidecar`", 0), 0u) << err;
    EXPECT_NE(err.find(b.detail), std::string::npos) << err;
  }
  // Keywords alone make valid data, so this call gets past argument checking and fails on the
  // directory that does not exist.
  EXPECT_EQ(app.call_err("write_xmp_sidecar",
                         {{"path", (dir.path() / "missing" / "a.xmp").string()}, {"data", {{"keywords", json::array()}}}})
                .rfind("IO error: ", 0),
            0u);
  EXPECT_EQ(app.call_err("read_xmp_sidecar", {{"path", (dir.path() / "none.xmp").string()}}).rfind("Other: I/O error: ", 0),
            0u);
}

TEST(MetadataE2e, EditsPlacesAndExif) {
  E2eApp app;
  Seeder seed(app);
  // One photo an hour before the new year and one undated, so the shift below has to carry into
  // the next year and also cope with a missing date.
  const std::int64_t a = seed.photo("a.jpg", "2023-12-31T23:00:00"), b = seed.photo("b.jpg", std::nullopt);

  EXPECT_EQ(app.call("set_metadata", {{"photoId", a}, {"patch", {"cap", nullptr, "desc"}}}), nullptr);
  // In SQL, joining NULL to text gives NULL. The title, sent as null, therefore needs `IFNULL`,
  // and a missing caption or description would turn the whole result into NULL and fail.
  EXPECT_EQ(seed.text("SELECT caption || '/' || IFNULL(title, '-') || '/' || description FROM photos WHERE id = ?1", a),
            "cap/-/desc");
  EXPECT_NE(app.call_err("set_metadata", {{"photoId", a}, {"patch", {"1", "2", "3", "4"}}}).find("invalid length"),
            std::string::npos);

  // 2024 is a leap year, but February still ends on the 29th: the text is well formed and the day
  // is not in the calendar.
  EXPECT_EQ(app.call_err("set_capture_date", {{"photoIds", {a}}, {"isoDt", "2024-02-30T10:00:00"}})
                .rfind("Invalid input: ", 0),
            0u);
  // 23:00 on 31 December plus 90 minutes is 00:30 on 1 January 2024. Photo `b` has no date to
  // move, and that must not fail the batch.
  EXPECT_EQ(app.call("shift_capture_date", {{"photoIds", {a, b}}, {"minutes", 90}}), nullptr);
  EXPECT_EQ(seed.text("SELECT captured_at FROM photos WHERE id = ?1", a), "2024-01-01T00:30:00");
  // This many minutes is 9223372036854780000 milliseconds, just above the signed 64-bit maximum of
  // 9223372036854775807. One minute less would still fit.
  EXPECT_EQ(app.call_err("shift_capture_date", {{"photoIds", {a}}, {"minutes", 153722867280913LL}})
                .rfind("Invalid input: ", 0),
            0u);

  // No EXIF was ever written for `b`, yet the answer is a full record of nulls, not an error or a
  // bare null.
  EXPECT_EQ(app.call("get_exif", {{"photoId", b}}),
            (json{{"camera_make", nullptr}, {"camera_model", nullptr}, {"lens", nullptr}, {"iso", nullptr},
                  {"aperture", nullptr}, {"shutter", nullptr}, {"focal_length", nullptr}, {"flash", nullptr},
                  {"gps_lat", nullptr}, {"gps_lng", nullptr}, {"gps_alt", nullptr}}));
  EXPECT_EQ(app.call("set_gps", {{"photoIds", {a}}, {"lat", 35}, {"lng", 139}}), nullptr);
  EXPECT_EQ(app.call("get_exif", {{"photoId", a}})["gps_lat"], 35.0);
  // Setting coordinates does not look up a place: the location stays null until `geocode_and_save`
  // stores one.
  EXPECT_EQ(app.call("get_location", {{"photoId", a}}), nullptr);
  EXPECT_EQ(app.call("geocode_and_save", {{"photoId", a}, {"lat", 35}, {"lng", 139}}), nullptr);
  EXPECT_EQ(app.call_ordered("get_location", {{"photoId", a}}).dump(),
            fmt::format(R"({{"photo_id":{},"city":"Tokyo","region":"13","country":"Japan","country_code":"JP"}})", a));
  // Photo 99999 does not exist, so the place can be looked up but not stored, and the failure is
  // reported as a database error.
  EXPECT_EQ(app.call_err("geocode_and_save", {{"photoId", 99999}, {"lat", 0}, {"lng", 0}}).rfind("Database error: ", 0),
            0u);

  // The point lies in open sea. The nearest known city is still returned however far it is, with
  // the distance for the caller to judge.
  auto place = app.call_ordered("geocode", {{"lat", 0}, {"lng", 0}});
  EXPECT_EQ(place["city"], "Lagos");
  EXPECT_EQ(place.begin().key(), "city");
  EXPECT_NEAR(place["distance_km"].get<double>(), 816.6, 0.05);
}

TEST(MetadataE2e, RenameCustomFieldsAndTemplates) {
  E2eApp app;
  Seeder seed(app);
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 3; ++i) ids.push_back(seed.photo(fmt::format("IMG_{}.JPG", i), "2024-05-01T08:00:00"));
  // The unknown id is skipped and uses up no number: `ids[2]` is fourth in the list but becomes
  // 003, and the answer counts the three photos renamed.
  EXPECT_EQ(app.call("batch_rename", {{"photoIds", {ids[0], 99999, ids[1], ids[2]}}, {"pattern", "{date:YYYY-MM-DD}_{nnn}"}}),
            3);
  EXPECT_EQ(seed.text("SELECT filename FROM photos WHERE id = ?1", ids[2]), "2024-05-01_003.JPG");
  // Only the filename column changes. The stored path keeps the old name.
  EXPECT_EQ(seed.text("SELECT path FROM photos WHERE id = ?1", ids[2]), "/e2e/3/IMG_3.JPG");

  EXPECT_EQ(app.call("set_custom_metadata", {{"photoId", ids[0]}, {"key", "b"}, {"value", "1"}}), nullptr);
  EXPECT_EQ(app.call("set_custom_metadata", {{"photoId", ids[0]}, {"key", "A"}, {"value", "2"}}), nullptr);
  // "b" was stored before "A", so finding "A" first shows that the list is sorted by key and not
  // by insertion.
  auto list = app.call_ordered("list_custom_metadata", {{"photoId", ids[0]}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["key"], "A");
  EXPECT_EQ(list[0].begin().key(), "id");
  EXPECT_EQ(app.call("delete_custom_metadata", {{"id", list[0]["id"]}}), nullptr);
  // Deleting an id that does not exist succeeds quietly and must leave the remaining field alone.
  EXPECT_EQ(app.call("delete_custom_metadata", {{"id", 123456}}), nullptr);
  EXPECT_EQ(app.call("list_custom_metadata", {{"photoId", ids[0]}}).size(), 1u);

  // Two kinds of field: `title` lands in the photo's own column when applied, while `Photographer`
  // becomes a custom metadata entry.
  const std::string fields = R"({"title":"Sunset","Photographer":"Ann"})";
  const json id = app.call("template_create", {{"name", "Studio"}, {"fieldsJson", fields}});
  auto templates = app.call_ordered("template_list");
  ASSERT_EQ(templates.size(), 1u);
  // The JSON text must come back exactly as sent, with its key order and spacing.
  EXPECT_EQ(templates[0]["fields_json"], fields);
  EXPECT_EQ(templates[0]["id"], id);
  EXPECT_EQ(app.call("template_apply", {{"photoIds", {ids[1], ids[2]}}, {"fieldsJson", fields}}), 2);
  EXPECT_EQ(seed.text("SELECT title FROM photos WHERE id = ?1", ids[2]), "Sunset");
  // `ids[1]` had no custom fields before, since the earlier ones went to `ids[0]`, so entry 0 can
  // only come from the template.
  EXPECT_EQ(app.call("list_custom_metadata", {{"photoId", ids[1]}})[0]["value"], "Ann");
  // Field values must be strings; the number 1 is refused.
  EXPECT_EQ(app.call_err("template_apply", {{"photoIds", {ids[0]}}, {"fieldsJson", R"({"n":1})"}}).rfind("JSON error: ", 0),
            0u);
  EXPECT_EQ(app.call("template_delete", {{"id", id}}), nullptr);
  EXPECT_EQ(app.call("template_list"), json::array());
}

}  // namespace
}  // namespace glimmerdeck::testkit
