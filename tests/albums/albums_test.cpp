// Albums on a migrated library: records, order, memberships and the
// database's own refusals and cascades.
#include <gtest/gtest.h>

#include "albums/albums.h"
#include "core/error.h"
#include "support/library_db.h"

namespace glimmerdeck::albums {
namespace {

using testkit::LibraryDb;
using testkit::LibraryPhoto;

// Runs the album functions against a real SQLite library and reads the results back through
// list_albums, album_json or plain SQL. Much of the behaviour under test belongs to the schema:
// foreign keys refuse unknown photos, albums and parents, and deletes cascade to child albums,
// memberships and passwords. Changes to an unknown album match no row and succeed silently,
// whereas adding photos to one is an error. Tests often write a row by direct SQL first, to plant
// values the functions themselves would not produce.
constexpr const char* kForeignKey = "Database error: FOREIGN KEY constraint failed";

// Only AppError is caught; another exception type escapes and fails the test. A call that
// unexpectedly succeeds yields "(no error)", which cannot equal the expected message.
std::string db_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "(no error)";
}

std::int64_t count(db::Connection& c, const std::string& sql) { return c.query_i64(sql); }

struct Membership {
  std::int64_t photo;
  std::int64_t position;
  std::string added_at;
  // Lets a check compare the whole row at once, so a changed position or date cannot slip by.
  bool operator==(const Membership&) const = default;
};

// Sorted by photo id and not by position, so each photo keeps its index in the result when the
// album is reordered.
std::vector<Membership> memberships(db::Connection& c, std::int64_t album) {
  auto st = c.prepare("SELECT photo_id, position, added_at FROM album_photos WHERE album_id = ?1 ORDER BY photo_id");
  st.bind(1, album);
  std::vector<Membership> out;
  while (st.step()) out.push_back({st.get_i64(0), st.get_i64(1), st.get_text(2)});
  return out;
}

TEST(Albums, NewAlbumRecordKeyOrderAndByteWiseNames) {
  LibraryDb lib;
  auto& c = lib.conn();
  EXPECT_TRUE(list_albums(c).empty());

  std::int64_t apple = create_album(c, "apple", std::nullopt, std::nullopt, std::nullopt);
  std::int64_t zoo = create_album(c, "Zoo", std::string("smart"), std::string(R"({"kind":"Favorite"})"), apple);
  auto all = list_albums(c);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, zoo);  // "Z" sorts before "a"
  EXPECT_EQ(all[1].id, apple);

  const Album& a = all[1];
  EXPECT_EQ(a.type, "manual");
  EXPECT_EQ(a.sort_mode, "captured_desc");
  EXPECT_EQ(a.uuid.size(), 36u);
  // Index 14 follows two groups and their hyphens (8 + 1 + 4 + 1) and holds the UUID version
  // digit; 4 means random.
  EXPECT_EQ(a.uuid[14], '4');
  EXPECT_EQ(a.photo_count, 0);
  EXPECT_EQ(all[0].rule_json, R"({"kind":"Favorite"})");
  EXPECT_EQ(all[0].parent_id, apple);

  Json j = album_json(a);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is part of the check: an object type that sorted its keys would begin with
  // cover_photo_id.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "uuid", "name", "type", "rule_json", "cover_photo_id", "parent_id",
                                            "sort_order", "created_at", "photo_count", "geo_lat", "geo_lng",
                                            "geo_label", "sort_mode"}));
  // Unset columns appear as null instead of being left out, so every record has the same keys.
  EXPECT_TRUE(j["rule_json"].is_null());
  EXPECT_TRUE(j["cover_photo_id"].is_null());
  EXPECT_TRUE(j["geo_lat"].is_null());
  EXPECT_EQ(j["sort_order"], 0);
}

// The exact bytes of the album records in a reply: nulls, floats (a whole
// number keeps its ".0"), a count, and a name whose bytes are not UTF-8.
TEST(Albums, ReplyBytesArePinned) {
  LibraryDb lib;
  auto& c = lib.conn();
  const std::int64_t photo = lib.add_photo({});
  // Ids, uuids and dates are written by hand because generated ones would differ from run to run
  // and the bytes could not be compared.
  c.execute("INSERT INTO albums (id, uuid, name, type, rule_json, cover_photo_id, parent_id, sort_order, created_at,"
            " geo_lat, geo_lng, geo_label, sort_mode) VALUES (4, 'u-4', 'Trip', 'smart', '{\"all\":[]}', ?1, NULL,"
            " 2, '2024-05-06 07:08:09', 59.329323, -18.068581, 'Harbour', 'name_asc')",
            photo);
  // C3 A5 is a valid UTF-8 letter, but FF can never occur in UTF-8. The reply keeps the letter and
  // puts EF BF BD, the replacement character, in place of the bad byte.
  c.execute("INSERT INTO albums (id, uuid, name, parent_id, sort_order, created_at, geo_lat, geo_lng)"
            " VALUES (5, 'u-5', CAST(X'C3A5FF' AS TEXT), 4, -1, '2024-01-01 00:00:00', 12, 1e-7)");
  c.execute("INSERT INTO album_photos (album_id, photo_id) VALUES (4, ?1)", photo);
  // Album 5 comes first although its name starts with a higher byte than "T": sort order -1 goes
  // before 2, and names decide only between equal sort orders. The name's bytes stand outside the
  // raw strings because escapes are not read inside them.
  EXPECT_EQ(dump_json(albums_json(list_albums(c))),
            R"([{"id":5,"uuid":"u-5","name":")" "\xC3\xA5\xEF\xBF\xBD"
            R"(","type":"manual","rule_json":null,"cover_photo_id":null,"parent_id":4,"sort_order":-1,"created_)"
            R"(at":"2024-01-01 00:00:00","photo_count":0,"geo_lat":12.0,"geo_lng":1e-07,"geo_label":null,"sort_)"
            R"(mode":"captured_desc"},{"id":4,"uuid":"u-4","name":"Trip","type":"smart","rule_json":"{\"all\":[)"
            R"(]}","cover_photo_id":1,"parent_id":null,"sort_order":2,"created_at":"2024-05-06 07:08:09","photo)"
            R"(_count":1,"geo_lat":59.329323,"geo_lng":-18.068581,"geo_label":"Harbour","sort_mode":"name_asc"})"
            R"(])");
}

TEST(Albums, MissingRowsAreRefusedAndNothingOfTheListIsKept) {
  LibraryDb lib;
  auto& c = lib.conn();
  std::int64_t album = create_album(c, "A", std::nullopt, std::nullopt, std::nullopt);
  std::int64_t p1 = lib.add_photo({}), p2 = lib.add_photo({});

  // p1 is valid and comes before the bad id, so it would stay behind if the list were not added as
  // one unit.
  EXPECT_EQ(db_error([&] { add_to_album(c, album, {p1, 9999, p2}); }), kForeignKey);
  EXPECT_EQ(db_error([&] { add_to_album(c, 4242, {p1}); }), kForeignKey);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM album_photos"), 0);
  // An open transaction left over from the failed call would swallow whatever is written next.
  EXPECT_FALSE(c.in_transaction());

  EXPECT_EQ(db_error([&] { set_album_cover(c, album, 9999); }), kForeignKey);
  EXPECT_EQ(db_error([&] { create_album(c, "child", std::nullopt, std::nullopt, 777); }), kForeignKey);
  // The refused child left no row behind.
  EXPECT_EQ(list_albums(c).size(), 1u);
  EXPECT_FALSE(list_albums(c)[0].cover_photo_id);
}

TEST(Albums, MembershipsKeepTheirRowsAndReorderLastOccurrenceWins) {
  LibraryDb lib;
  auto& c = lib.conn();
  std::int64_t album = create_album(c, "A", std::nullopt, std::nullopt, std::nullopt);
  std::int64_t p1 = lib.add_photo({}), p2 = lib.add_photo({}), p3 = lib.add_photo({});
  std::int64_t outsider = lib.add_photo({});

  add_to_album(c, album, {p1, p2, p2});
  // These marks make a rewrite visible: if adding p1 again replaced its row, the 7 and the old
  // date would be lost.
  c.execute("UPDATE album_photos SET position = 7, added_at = '2000-01-01 00:00:00' WHERE photo_id = ?1", p1);
  add_to_album(c, album, {p1, p3});
  auto added = memberships(c, album);
  ASSERT_EQ(added.size(), 3u);  // p2 twice in one list is one row
  EXPECT_EQ(added[0], (Membership{p1, 7, "2000-01-01 00:00:00"}));
  EXPECT_EQ(added[1].photo, p2);
  EXPECT_EQ(added[2].photo, p3);

  // p1 is not in the list and keeps 7; p2 is listed twice; outsider is ignored.
  reorder_album_photos(c, album, {p2, p3, outsider, p2});
  auto rows = memberships(c, album);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].position, 7);
  // Positions are indexes into the given list, counted from 0. p2 stands at 0 and 3 and the later
  // one wins; p3 stands at 1. The outsider uses up index 2 but gets no row.
  EXPECT_EQ(rows[1].position, 3);
  EXPECT_EQ(rows[2].position, 1);

  // Empty lists and unknown ids change nothing.
  add_to_album(c, album, {});
  remove_from_album(c, album, {});
  reorder_album_photos(c, album, {});
  // One photo exists but is not in this album, the other id does not exist at all; neither is an
  // error.
  remove_from_album(c, album, {outsider, 12345});
  EXPECT_EQ(memberships(c, album).size(), 3u);
  remove_from_album(c, album, {p2});
  EXPECT_EQ(memberships(c, album).size(), 2u);
}

TEST(Albums, UnknownAlbumIdsSucceedAndChangeNothing) {
  LibraryDb lib;
  auto& c = lib.conn();
  std::int64_t album = create_album(c, "A", std::nullopt, std::nullopt, std::nullopt);
  std::int64_t photo = lib.add_photo({});
  // Taken whole, so the comparison at the end covers every field of the record, not just those the
  // calls aim at.
  auto before = list_albums(c);
  rename_album(c, album + 100, "B");
  // The photo is real, so the unknown album is the only thing wrong with this call. No row is
  // updated, so the foreign key has nothing to refuse.
  set_album_cover(c, album + 100, photo);
  set_album_sort(c, album + 100, "manual");
  set_album_location(c, album + 100, 1.0, 2.0, std::string("x"));
  delete_album(c, album + 100);
  EXPECT_EQ(list_albums(c), before);
}

TEST(Albums, CoverSortAndLocationColumns) {
  LibraryDb lib;
  auto& c = lib.conn();
  std::int64_t album = create_album(c, "A", std::nullopt, std::nullopt, std::nullopt);
  std::int64_t photo = lib.add_photo({});
  add_to_album(c, album, {photo});
  set_album_cover(c, album, photo);
  // The mode is stored as given, with no check against known values, and the name below keeps its
  // outer spaces.
  set_album_sort(c, album, "anything at all");
  rename_album(c, album, "  B ");
  // A label may stand without coordinates; the three values are independent.
  set_album_location(c, album, std::nullopt, std::nullopt, std::string("Home"));
  Album a = list_albums(c)[0];
  EXPECT_EQ(a.name, "  B ");
  EXPECT_EQ(a.sort_mode, "anything at all");
  EXPECT_EQ(a.geo_label, "Home");
  EXPECT_FALSE(a.geo_lat);

  // Removing the cover photo from the album keeps the cover; deleting the photo clears it.
  remove_from_album(c, album, {photo});
  EXPECT_EQ(list_albums(c)[0].cover_photo_id, photo);
  // Clearing is done by the database when the photo row goes, not by an album function.
  c.execute("DELETE FROM photos WHERE id = ?1", photo);
  EXPECT_FALSE(list_albums(c)[0].cover_photo_id);
  // The cover is already empty here; clearing it again must not fail.
  set_album_cover(c, album, std::nullopt);

  // A stored integer coordinate is answered as a number.
  c.execute("UPDATE albums SET geo_lat = 48, geo_lng = 2.5 WHERE id = ?1", album);
  Json j = album_json(list_albums(c)[0]);
  EXPECT_EQ(dump_json(j["geo_lat"]), "48.0");
  EXPECT_EQ(j["geo_lng"], 2.5);
  // Empty values overwrite what is stored; they do not mean "leave as it is".
  set_album_location(c, album, std::nullopt, std::nullopt, std::nullopt);
  a = list_albums(c)[0];
  EXPECT_FALSE(a.geo_lat || a.geo_lng || a.geo_label);
}

TEST(Albums, CountsEveryMembershipAndDeleteCascadesDownward) {
  LibraryDb lib;
  auto& c = lib.conn();
  std::int64_t top = create_album(c, "top", std::nullopt, std::nullopt, std::nullopt);
  std::int64_t child = create_album(c, "child", std::nullopt, std::nullopt, top);
  // Three levels deep, so the delete has to follow the parent link more than once.
  std::int64_t grandchild = create_album(c, "grandchild", std::nullopt, std::nullopt, child);
  std::int64_t other = create_album(c, "other", std::nullopt, std::nullopt, std::nullopt);
  // Hidden and deleted photos still count as members, which gives the top album its 2.
  std::int64_t hidden = lib.add_photo({.hidden = true});
  std::int64_t trashed = lib.add_photo({.deleted = true});
  add_to_album(c, top, {hidden, trashed});
  add_to_album(c, grandchild, {hidden});
  add_to_album(c, other, {trashed});
  // The password sits on the lowest album, so it disappears only if the cascade goes from album to
  // album and then on to the password table.
  c.execute("INSERT INTO album_passwords (album_id, hash) VALUES (?1, 'h')", grandchild);

  for (const Album& a : list_albums(c)) {
    if (a.id == top) {
      EXPECT_EQ(a.photo_count, 2);
    }
  }
  delete_album(c, top);
  auto left = list_albums(c);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, other);
  // Of four memberships, two belonged to top and one to grandchild; the one in the other album
  // remains.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM album_photos"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM album_passwords"), 0);
  // Deleting albums removes memberships, never the photos themselves.
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM photos"), 2);
}

TEST(Albums, RowsFallBackOrFailByColumn) {
  LibraryDb lib;
  auto& c = lib.conn();
  std::int64_t album = create_album(c, "A", std::nullopt, std::nullopt, std::nullopt);
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold, and x'00' is a blob where
  // text is expected. Neither stops the listing: the number reads as 0 and the rule as absent.
  c.execute("UPDATE albums SET sort_order = 4294967296, rule_json = x'00' WHERE id = ?1", album);
  Album a = list_albums(c)[0];
  EXPECT_EQ(a.sort_order, 0);
  EXPECT_FALSE(a.rule_json);
  c.execute("UPDATE albums SET sort_order = NULL WHERE id = ?1", album);
  EXPECT_EQ(list_albums(c)[0].sort_order, 0);
  // A negative order is a normal value and must not be caught by the fallback to 0.
  c.execute("UPDATE albums SET sort_order = -3 WHERE id = ?1", album);
  EXPECT_EQ(list_albums(c)[0].sort_order, -3);
  // A required column that does not read fails the listing.
  c.execute("UPDATE albums SET name = x'00ff' WHERE id = ?1", album);
  // One unreadable name fails the whole call; the row is not skipped. The blob type matters here:
  // a name stored as text with bad bytes is still listed, as the pinned reply shows.
  EXPECT_THROW(list_albums(c), AppError);
}

}  // namespace
}  // namespace glimmerdeck::albums
