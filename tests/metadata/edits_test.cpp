/*
 * Tests the edits made to stored photo metadata: caption, title and description, setting and
 * shifting capture dates, GPS positions, place names, and reading EXIF back. The date edits check
 * their whole input before the first write, so a refusal changes nothing, while set_gps writes id
 * by id and keeps what came before a failure. Tests make their edits under the library lock and
 * release it before reading values back through the fixture's helpers.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "db/read_pool.h"
#include "library_fixture.h"
#include "metadata/edits.h"

using namespace glimmerdeck;
using namespace glimmerdeck::metadata;
using testkit::expect_app_error;

namespace {

struct Edits : testkit::LibraryFixture {
  std::optional<std::string> captured(std::int64_t id) {
    return text("SELECT captured_at FROM photos WHERE id = ?1", id);
  }
  std::optional<std::string> modified(std::int64_t id) {
    return text("SELECT modified_at FROM photos WHERE id = ?1", id);
  }
};

}  // namespace

TEST(StrictDateTime, OnlyRealCalendarDateTimes) {
  const char* good[] = {"2024-05-01T12:00:00", "2024-02-29T23:59:59", "2000-02-29T00:00:00", "0000-01-01T00:00:00",
                        "9999-12-31T23:59:59"};
  // Each accepted text must come back unchanged both from its calendar fields and by way of Unix
  // seconds, so nothing is lost or normalised. 2000 is a leap year because 400 divides it; 1900 in
  // the list below is not.
  for (const char* t : good) {
    auto c = util::parse_iso_strict(t);
    ASSERT_TRUE(c) << t;
    EXPECT_EQ(util::iso_text(*c), t);
    EXPECT_EQ(util::iso_seconds(util::unix_from_civil(*c)), t);
  }
  // Besides impossible dates, the list holds near misses that a lenient reader would take: a space
  // for the T, a zone or fraction at the end, a sign or a blank where a digit belongs, and a
  // one-digit month.
  const char* bad[] = {"2023-02-29T12:00:00", "1900-02-29T12:00:00", "2024-04-31T12:00:00", "2024-13-01T12:00:00",
                       "2024-00-10T12:00:00", "2024-05-00T12:00:00", "2024-05-01T24:00:00", "2024-05-01T12:60:00",
                       "2024-05-01T12:00:60", "2024-05-01 12:00:00", "2024-05-01T12:00:00Z",
                       "2024-05-01T12:00:00.5", "2024-05-01T12:00", "+024-05-01T12:00:00", "2024-5-01T12:00:00",
                       "2024-05-01T1 :00:00", "", "10000-01-01T00:00:00"};
  for (const char* t : bad) EXPECT_FALSE(util::parse_iso_strict(t)) << t;
  EXPECT_EQ(util::unix_from_civil(*util::parse_iso_strict("0000-01-01T00:00:00")), util::kIsoMinUnix);
  EXPECT_EQ(util::unix_from_civil(*util::parse_iso_strict("9999-12-31T23:59:59")), util::kIsoMaxUnix);
}

TEST_F(Edits, SetMetadataWritesOnlyPresentFields) {
  const std::int64_t id = add_photo("a.jpg");
  {
    auto conn = handle->lock();
    conn->execute("UPDATE photos SET caption = 'c0', title = 't0', description = 'd0' WHERE id = ?1", id);
    // With no field present nothing is written. An empty string does count as present, so the next
    // call blanks the title but leaves caption and description alone.
    set_metadata(*conn, id, {});
    set_metadata(*conn, id, {.title = ""});
  }
  EXPECT_EQ(text("SELECT caption FROM photos WHERE id = ?1", id), "c0");
  EXPECT_EQ(text("SELECT title FROM photos WHERE id = ?1", id), "");
  EXPECT_EQ(text("SELECT description FROM photos WHERE id = ?1", id), "d0");
  {
    auto conn = handle->lock();
    set_metadata(*conn, id, {.caption = "c1", .description = "d1"});
    set_metadata(*conn, 9999, {.caption = "nobody"});
  }
  EXPECT_EQ(text("SELECT caption FROM photos WHERE id = ?1", id), "c1");
  EXPECT_EQ(text("SELECT title FROM photos WHERE id = ?1", id), "");
  EXPECT_EQ(text("SELECT description FROM photos WHERE id = ?1", id), "d1");
  // These text edits leave modified_at unset, unlike the date edits below.
  EXPECT_EQ(modified(id), std::nullopt);
}

TEST_F(Edits, SetCaptureDateValidatesBeforeWriting) {
  const std::int64_t a = add_photo("a.jpg", "2020-01-01T00:00:00"), b = add_photo("b.jpg");
  auto conn = handle->lock();
  // Either bad text is refused before any photo is touched, so a keeps its old date and gets no
  // modified_at.
  for (const char* bad : {"2024-02-30T12:00:00", "2024-05-01 12:00:00", "yesterday"})
    expect_app_error([&] { set_capture_date(*conn, {a, b}, bad); }, AppError::Kind::Invalid);
  conn.unlock();
  EXPECT_EQ(captured(a), "2020-01-01T00:00:00");
  EXPECT_EQ(modified(a), std::nullopt);

  conn.relock();
  // An unknown id in the middle is passed over without an error, and b after it is still updated.
  set_capture_date(*conn, {a, 9999, b}, "2024-05-01T12:00:00");
  conn.unlock();
  for (std::int64_t id : {a, b}) {
    EXPECT_EQ(captured(id), "2024-05-01T12:00:00");
    auto m = modified(id);
    ASSERT_TRUE(m);
    // An unreadable modified_at becomes 0, which is far from the current time and so fails the
    // comparison.
    EXPECT_NEAR(static_cast<double>(util::parse_datetime(*m).value_or(0)), static_cast<double>(util::unix_now()), 60);
  }
}

TEST_F(Edits, ShiftCaptureDate) {
  const std::int64_t a = add_photo("a.jpg", "2023-12-31T23:00:00"), nul = add_photo("n.jpg"),
                     odd = add_photo("o.jpg", "2023-12-31T23:00:00.123"), c = add_photo("c.jpg", "2024-03-01T10:00:00");
  auto conn = handle->lock();
  // Ninety minutes carry the first photo over the year's end, from 23:00 to 00:30. A photo without
  // a date stays without one, and a date with a fraction is left as it is and gets no modified_at.
  shift_capture_date(*conn, {a, nul, 9999, odd, c}, 90);
  conn.unlock();
  EXPECT_EQ(captured(a), "2024-01-01T00:30:00");
  EXPECT_EQ(captured(nul), std::nullopt);
  EXPECT_EQ(captured(odd), "2023-12-31T23:00:00.123");
  EXPECT_EQ(captured(c), "2024-03-01T11:30:00");
  EXPECT_TRUE(modified(a));
  EXPECT_EQ(modified(odd), std::nullopt);

  conn.relock();
  // That is 1530 minutes, or 25 hours 30 minutes: from March 1 at 11:30 back to February 29 at
  // 10:00, which exists because 2024 is a leap year.
  shift_capture_date(*conn, {c}, -1440 - 90);
  conn.unlock();
  EXPECT_EQ(captured(c), "2024-02-29T10:00:00");
}

TEST_F(Edits, ShiftRefusalsChangeNothing) {
  const std::int64_t early = add_photo("a.jpg", "0000-01-01T00:01:00"), late = add_photo("b.jpg", "9999-12-31T23:00:00");
  struct Case { std::vector<std::int64_t> ids; std::int64_t minutes; };
  // The first four shifts exceed the limit on minutes itself; sixty times the two extreme values
  // would not even fit in 64 bits. The last one is within that limit but still carries the date
  // past year 9999.
  const Case cases[] = {
      {{early}, kMaxShiftMinutes + 1},
      {{early}, -kMaxShiftMinutes - 1},
      {{early}, INT64_MIN},
      {{early}, INT64_MAX},
      {{early, late}, 60},      // the first would succeed, the second leaves year 9999
      {{late, early}, -2},      // the first would succeed, the second goes before year 0
      {{late}, kMaxShiftMinutes},
  };
  for (const auto& c : cases) {
    auto conn = handle->lock();
    expect_app_error([&] { shift_capture_date(*conn, c.ids, c.minutes); }, AppError::Kind::Invalid);
  }
  // Both photos are unchanged, including the one that could have been shifted in each mixed pair,
  // so results are checked for the whole list before any is stored.
  EXPECT_EQ(captured(early), "0000-01-01T00:01:00");
  EXPECT_EQ(captured(late), "9999-12-31T23:00:00");
  EXPECT_EQ(modified(early), std::nullopt);
  EXPECT_EQ(modified(late), std::nullopt);

  auto conn = handle->lock();
  shift_capture_date(*conn, {early}, -1);  // exactly the first second of year 0
  conn.unlock();
  EXPECT_EQ(captured(early), "0000-01-01T00:00:00");
}

TEST_F(Edits, GpsPlacesAndExifView) {
  const std::int64_t a = add_photo("a.jpg"), b = add_photo("b.jpg");
  auto conn = handle->lock();
  // A longitude of 0.0 is a real position and must not be taken for a missing one. The photo had
  // no GPS data before, and the other EXIF columns stay NULL.
  set_gps(*conn, {a}, 51.5, 0.0);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM exif WHERE photo_id = ?1 AND gps_lat = 51.5 AND gps_lng = 0.0 "
                            "AND camera_make IS NULL AND gps_alt IS NULL",
                            a),
            1);
  // Unknown photos violate the foreign key; the ids before stay written.
  expect_app_error([&] { set_gps(*conn, {b, 9999}, 1.0, 2.0); }, AppError::Kind::Db);
  expect_app_error([&] { geocode_and_save(*conn, 9999, 0, 0); }, AppError::Kind::Db);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM exif WHERE photo_id = ?1 AND gps_lat = 1.0", b), 1);

  EXPECT_FALSE(get_location(*conn, a));
  geocode_and_save(*conn, a, 40.7128, -74.006);
  // Geocoding the same photo again replaces its place, so one row remains and it names London.
  geocode_and_save(*conn, a, 51.5, 0.0);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photo_location"), 1);
  auto loc = get_location(*conn, a);
  ASSERT_TRUE(loc);
  EXPECT_EQ(photo_location_json(*loc).dump(),
            R"({"photo_id":)" + std::to_string(a) +
                R"(,"city":"London","region":"ENG","country":"United Kingdom","country_code":"GB"})");

  // SQLite lets a column hold a value of another type, so this plants text in iso and a blob in
  // lens. Reading must drop those two fields and keep the good ones around them.
  conn->execute(
      "UPDATE exif SET camera_make = 'Canon', iso = 'high', aperture = 2.8, flash = 16, lens = x'41' WHERE photo_id = ?1",
      a);
  conn.unlock();
  // get_exif reads through a pool opened on the library file, not through the connection that made
  // the edits.
  auto pool = db::build_read_pool(dir.path() / "lib.db");
  ExifInfo e = get_exif(*pool, a);
  EXPECT_EQ(e.camera_make, "Canon");
  EXPECT_EQ(e.iso, std::nullopt);  // not an integer: that field alone is null
  EXPECT_EQ(e.lens, std::nullopt);
  EXPECT_EQ(e.aperture, 2.8);
  EXPECT_EQ(e.flash, 16u);
  EXPECT_EQ(e.gps_lat, 51.5);
  // An unknown photo gives an EXIF record with nothing filled in, not an error.
  EXPECT_EQ(get_exif(*pool, 9999), ExifInfo{});
}
