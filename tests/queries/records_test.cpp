// Row mapping, JSON forms and the readers of filter and cursor arguments.
#include <gtest/gtest.h>

#include "commands/photo_records.h"
#include "fixture.h"
#include "queries/listing.h"
#include "queries/photo.h"

namespace glimmerdeck::queries {
namespace {

using commands::ValueError;

// Every photos column as a literal, so single columns can be overridden
// with values the schema would never hold.
std::string literal_row(const std::string& overrides_last) {
  // A SELECT without a table, which gives exactly one row. The mapper takes the first column of a
  // given name, so text appended at the end cannot replace a value listed here; the tests pass an
  // empty string and put their overrides in front through an outer select. The row has no
  // file_locked column, and the mapped records then read as not locked.
  return "SELECT 7 AS id, 'u-7' AS uuid, 1 AS library_id, '/p/a.jpg' AS path, 'a.jpg' AS filename,"
         " 'jpg' AS extension, 'image/jpeg' AS mime_type, 10 AS size_bytes, 'abc' AS sha256, NULL AS phash,"
         " 640 AS width, 480 AS height, 90 AS orientation, '2024-01-02T03:04:05' AS captured_at,"
         " '2024-02-01 00:00:00' AS imported_at, NULL AS modified_at, NULL AS deleted_at, 1 AS favorite,"
         " 0 AS hidden, 3 AS color_label, 0 AS is_video, 0 AS is_raw, 0 AS is_live_photo, NULL AS motion_path,"
         " NULL AS duration_ms, NULL AS parent_photo_id, 0 AS is_virtual, NULL AS virtual_label, NULL AS caption,"
         " 'T' AS title, NULL AS description, 4 AS rating, -1 AS flag, 0 AS is_panorama, 0 AS is_screenshot,"
         " 0 AS is_selfie, NULL AS burst_id, 0 AS burst_pick" +
         overrides_last;
}

// The database serves mostly as an SQL engine for literal rows. Only the lock test stores photos
// in it.
class RecordsTest : public ::testing::Test {
 protected:
  testkit::QueryDb db;

  // Maps `sql`'s single row; later columns of the same name do not win, so
  // overrides are written as a sub-select that replaces the literal.
  Photo map_one(const std::string& sql) {
    // The statement has to stay alive and on its row while the mapper reads the columns. The Photo
    // is returned by value, so it can outlive the statement.
    auto st = db.conn().prepare(sql);
    EXPECT_TRUE(st.step());
    return map_photo_row(st);
  }
};

TEST_F(RecordsTest, MapsUnreadableOptionalColumnsToTheirDefaults) {
  // Replace single columns through an outer select.
  auto with = [](const std::string& col, const std::string& value) {
    // The replacement stands before the star, so the result holds two columns of that name and the
    // mapper takes the first. For width and NULL this gives "SELECT NULL AS width, * FROM (...)".
    return "SELECT " + value + " AS " + col + ", * FROM (" + literal_row("") + ")";
  };
  Photo base = map_one(literal_row(""));
  EXPECT_EQ(base.orientation, 90);
  EXPECT_EQ(base.flag, -1);
  // Orientation and rating have no empty state in the record, so NULL becomes 0, whereas a NULL
  // width stays empty.
  EXPECT_EQ(map_one(with("orientation", "NULL")).orientation, 0);  // never rotated
  EXPECT_EQ(map_one(with("width", "NULL")).width, std::nullopt);
  // Text in a numeric column is treated like NULL: it is not parsed, and the row does not fail.
  EXPECT_EQ(map_one(with("width", "'wide'")).width, std::nullopt);
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold. An optional size that does
  // not fit becomes empty instead of being cut down.
  EXPECT_EQ(map_one(with("height", "4294967296")).height, std::nullopt);  // beyond 32 bits
  // Any integer other than 0 tested here counts as true, not just 1, while text counts as false
  // whatever it says.
  EXPECT_TRUE(map_one(with("favorite", "2")).favorite);
  EXPECT_FALSE(map_one(with("favorite", "'yes'")).favorite);
  EXPECT_EQ(map_one(with("rating", "NULL")).rating, 0);
  // 4294967298 is 2 to the power 32 plus 2, so keeping the low 32 bits leaves 2. Rating thus
  // handles an oversized number differently from height above.
  EXPECT_EQ(map_one(with("rating", "4294967298")).rating, 2);  // low 32 bits
  EXPECT_EQ(map_one(with("captured_at", "NULL")).captured_at, std::nullopt);
  // A blob in an optional text column reads as empty. In a required column such as the file name
  // it fails the row, which the listing tests depend on.
  EXPECT_EQ(map_one(with("sha256", "X'00'")).sha256, std::nullopt);
}

TEST_F(RecordsTest, RequiredColumnsFailTheRow) {
  auto with = [](const std::string& col, const std::string& value) {
    return "SELECT " + value + " AS " + col + ", * FROM (" + literal_row("") + ")";
  };
  // Each pair breaks one required column, by NULL or by the wrong storage type. Nothing is
  // converted: 1.5 is no byte count, and the number 3 is not accepted as a path.
  for (auto [col, value] : std::vector<std::pair<std::string, std::string>>{
           {"uuid", "NULL"}, {"id", "'seven'"}, {"size_bytes", "1.5"}, {"imported_at", "NULL"}, {"path", "3"}}) {
    auto st = db.conn().prepare(with(col, value));
    ASSERT_TRUE(st.step());
    EXPECT_THROW(map_photo_row(st), AppError) << col;
  }
  // A query that does not select imported_at cannot be mapped either.
  auto st = db.conn().prepare("SELECT 1 AS id, 'a' AS filename");
  // The step must succeed first, so that the exception can only come from the mapping and not from
  // a statement without a row.
  ASSERT_TRUE(st.step());
  EXPECT_THROW(map_photo_mini_row(st), AppError);
  // The short record needs only id, filename and imported_at.
  auto ok = db.conn().prepare("SELECT 1 AS id, 'a' AS filename, 'now' AS imported_at, NULL AS uuid");
  // The NULL uuid would fail the full record, but the short one does not read that column. The
  // optional columns missing from this select fall back to their defaults.
  ASSERT_TRUE(ok.step());
  PhotoMini m = map_photo_mini_row(ok);
  EXPECT_EQ(m.id, 1);
  EXPECT_EQ(m.sha256, std::nullopt);
}

TEST_F(RecordsTest, JsonKeepsFieldOrderAndWritesNulls) {
  Photo p = map_one(literal_row(""));
  // Empties a field in the middle of the record, to show that it is written as null in its usual
  // place and not left out.
  p.captured_at.reset();
  Json j = photo_json(p);
  // The 38 columns of the literal row plus "locked", which is the last field. A new field in the
  // record changes this number and the text below.
  EXPECT_EQ(j.size(), 39u);
  // Comparing the dumped text rather than the tree also fixes the order of the keys, which a
  // comparison of values might not notice.
  EXPECT_EQ(dump_json(j),
            R"({"id":7,"uuid":"u-7","library_id":1,"path":"/p/a.jpg","filename":"a.jpg","extension":"jpg",)"
            R"("mime_type":"image/jpeg","size_bytes":10,"sha256":"abc","phash":null,"width":640,"height":480,)"
            R"("orientation":90,"captured_at":null,"imported_at":"2024-02-01 00:00:00","modified_at":null,)"
            R"("deleted_at":null,"favorite":true,"hidden":false,"color_label":3,"is_video":false,"is_raw":false,)"
            R"("is_live_photo":false,"motion_path":null,"duration_ms":null,"parent_photo_id":null,)"
            R"("is_virtual":false,"virtual_label":null,"caption":null,"title":"T","description":null,"rating":4,)"
            R"("flag":-1,"is_panorama":false,"is_screenshot":false,"is_selfie":false,"burst_id":null,)"
            R"("burst_pick":false,"locked":false})");

  // Prepared again because map_one returns only the full record, and the short mapper needs a
  // statement standing on a row.
  auto st = db.conn().prepare(literal_row(""));
  ASSERT_TRUE(st.step());
  std::string mini = dump_json(photo_mini_json(map_photo_mini_row(st)));
  EXPECT_EQ(mini,
            R"({"id":7,"sha256":"abc","filename":"a.jpg","captured_at":"2024-01-02T03:04:05",)"
            R"("imported_at":"2024-02-01 00:00:00","width":640,"height":480,"orientation":90,"favorite":true,)"
            R"("is_video":false,"is_raw":false,"is_live_photo":false,"is_panorama":false,"is_screenshot":false,)"
            R"("is_virtual":false,"color_label":3,"rating":4,"flag":-1,"burst_id":null,"burst_pick":false,)"
            R"("locked":false})");

  // The end of the list is written as an explicit null, so the key is present on every page form
  // tested here.
  EXPECT_EQ(write_photo_page(PhotoPage{}), R"({"items":[],"next_cursor":null})");
  PhotoPage page;
  // A cursor without a time is still an object with an id. It marks a place among the undated
  // photos and must not collapse into the null that means no further page.
  page.next_cursor = PhotoCursor{std::nullopt, 9};
  EXPECT_EQ(write_photo_page(page), R"({"items":[],"next_cursor":{"captured_at":null,"id":9}})");
}

// A record's lock is its file's: any row of the same file that is locked,
// in the trash or not, marks every record of that file.
TEST_F(RecordsTest, RecordsCarryTheirFilesLock) {
  const std::int64_t shown = db.add_photo({.filename = "a.jpg"});
  const std::int64_t other = db.add_photo({.filename = "b.jpg"});
  const std::int64_t copy = db.add_photo({.filename = "a copy.jpg"});
  // Turns the third photo into a virtual copy of the first: same path, locked and in the trash.
  // Parameter ?1 is used twice, so two values are enough for the three places.
  db.conn().execute("UPDATE photos SET path = (SELECT path FROM photos WHERE id = ?1), is_virtual = 1, "
                    "parent_photo_id = ?1, locked = 1, deleted_at = '2024-01-01 00:00:00' WHERE id = ?2",
                    shown, copy);
  // The row of this photo was never locked itself. The flag comes from the trashed copy with the
  // same path, while b.jpg has a path of its own and stays unlocked.
  EXPECT_TRUE(get_photo(db.conn(), shown).locked);
  EXPECT_FALSE(get_photo(db.conn(), other).locked);
  std::map<std::int64_t, bool> listed;
  // The trashed copy is missing from the list, so two entries remain. The listing must still take
  // its lock into account, which means the lock lookup cannot use the same trash filter as the
  // list.
  for (const auto& m : query_photos_mini(db.conn(), PhotoFilter{})) listed[m.id] = m.locked;
  EXPECT_EQ(listed, (std::map<std::int64_t, bool>{{shown, true}, {other, false}}));
}

// The text writers must give the very bytes of the tree-and-dump path, for
// every kind of column value a row can hold.
TEST_F(RecordsTest, TextWritersMatchTheTreeDumpByteForByte) {
  // Each entry starts with a comma because it is spliced in after a dummy first column, which lets
  // the empty entry form a valid statement too. Together they cover nulls, accented and Japanese
  // text, quotes and backslashes, invalid UTF-8, control characters, very large and very small
  // integers, and empty strings.
  const std::vector<std::string> overrides = {
      "",
      ", NULL AS width, NULL AS height, NULL AS captured_at, NULL AS sha256, NULL AS color_label",
      ", 'Å grå fjord — 日本.jpg' AS filename, 'caption \"quoted\" back\\slash' AS caption",
      ", CAST(X'61FF62C3' AS TEXT) AS filename, CAST(X'E282' AS TEXT) AS title",
      ", 'tab\there' || char(10) || 'line' || char(1) || char(127) AS description, '/p/ä b.jpg' AS path",
      ", 9223372036854775807 AS id, -9223372036854775807 AS burst_id, -2147483648 AS flag",
      ", '' AS filename, '' AS uuid, 1 AS burst_pick, 1 AS is_selfie, 1 AS file_locked",
  };
  std::vector<Photo> photos;
  std::vector<PhotoMini> minis;
  for (const auto& o : overrides) {
    // Columns named first win over the base row's columns of the same name.
    auto row = db.conn().prepare("SELECT 0 AS unused" + o + ", * FROM (" + literal_row("") + ")");
    ASSERT_TRUE(row.step()) << o;
    // Both mappers read the same current row without stepping the statement, so the two records
    // describe identical data.
    photos.push_back(map_photo_row(row));
    minis.push_back(map_photo_mini_row(row));
    // Checking one record at a time names the override that causes a mismatch. The comparison of
    // the whole list afterwards adds the separators between records.
    EXPECT_EQ(write_photos({photos.back()}), dump_json(photos_json({photos.back()}))) << o;
  }
  EXPECT_EQ(write_photos(photos), dump_json(photos_json(photos)));
  EXPECT_EQ(write_photos({}), "[]");
  EXPECT_EQ(write_photo_minis(minis), dump_json(photo_minis_json(minis)));
  // The cursor need not belong to the items, since the writer is only asked to render what the
  // page holds.
  PhotoPage page{minis, PhotoCursor{std::string("2024-01-02T03:04:05"), 7}};
  EXPECT_EQ(write_photo_page(page), dump_json(photo_page_json(page)));
}

// The exact reply bytes of both records, from the tree and from the text
// writers, for rows with nulls, set flags, a lock and bytes that are not
// UTF-8 (replaced in the reply, kept in the record).
TEST_F(RecordsTest, ReplyBytesOfBothRecordsArePinned) {
  // One row to build and the two texts expected from it. The overrides use the comma-first form of
  // the test above.
  struct Case {
    const char* name;
    std::string overrides;
    std::string full;
    std::string mini;
  };
  // The previous test compares two writers with each other and would pass if both changed alike;
  // these literals would not. The raw strings are cut at a fixed width, often inside a word, and
  // the compiler joins them. The replacement bytes stand in ordinary literals because raw strings
  // do not interpret escapes, and they are closed before "a.jpg" because a hex escape would
  // swallow the following "a". In that row the byte FF comes back as EF BF BD, while the valid
  // pair C3 A5 is unchanged.
  const std::vector<Case> cases = {
      {"plain", "",
       R"({"id":7,"uuid":"u-7","library_id":1,"path":"/p/a.jpg","filename":"a.jpg","extension":"jpg","mime)"
       R"(_type":"image/jpeg","size_bytes":10,"sha256":"abc","phash":null,"width":640,"height":480,"orient)"
       R"(ation":90,"captured_at":"2024-01-02T03:04:05","imported_at":"2024-02-01 00:00:00","modified_at":)"
       R"(null,"deleted_at":null,"favorite":true,"hidden":false,"color_label":3,"is_video":false,"is_raw":)"
       R"(false,"is_live_photo":false,"motion_path":null,"duration_ms":null,"parent_photo_id":null,"is_vir)"
       R"(tual":false,"virtual_label":null,"caption":null,"title":"T","description":null,"rating":4,"flag")"
       R"(:-1,"is_panorama":false,"is_screenshot":false,"is_selfie":false,"burst_id":null,"burst_pick":fal)"
       R"(se,"locked":false})",
       R"({"id":7,"sha256":"abc","filename":"a.jpg","captured_at":"2024-01-02T03:04:05","imported_at":"202)"
       R"(4-02-01 00:00:00","width":640,"height":480,"orientation":90,"favorite":true,"is_video":false,"is)"
       R"(_raw":false,"is_live_photo":false,"is_panorama":false,"is_screenshot":false,"is_virtual":false,")"
       R"(color_label":3,"rating":4,"flag":-1,"burst_id":null,"burst_pick":false,"locked":false})"},
      {"nulls, flags set and locked",
       ", NULL AS extension, NULL AS mime_type, NULL AS sha256, NULL AS width, NULL AS height, NULL AS orientation,"
       " NULL AS captured_at, NULL AS color_label, NULL AS title, NULL AS rating, 1 AS hidden, 1 AS is_video,"
       " 1 AS is_raw, 1 AS is_live_photo, '/p/a.mov' AS motion_path, 1500 AS duration_ms, 3 AS parent_photo_id,"
       " 1 AS is_virtual, 'copy' AS virtual_label, 1 AS is_panorama, 1 AS is_screenshot, 1 AS is_selfie,"
       " 12 AS burst_id, 1 AS burst_pick, 1 AS file_locked, '2024-03-01 10:00:00' AS deleted_at",
       R"({"id":7,"uuid":"u-7","library_id":1,"path":"/p/a.jpg","filename":"a.jpg","extension":null,"mime_)"
       R"(type":null,"size_bytes":10,"sha256":null,"phash":null,"width":null,"height":null,"orientation":0)"
       R"(,"captured_at":null,"imported_at":"2024-02-01 00:00:00","modified_at":null,"deleted_at":"2024-03)"
       R"(-01 10:00:00","favorite":true,"hidden":true,"color_label":null,"is_video":true,"is_raw":true,"is)"
       R"(_live_photo":true,"motion_path":"/p/a.mov","duration_ms":1500,"parent_photo_id":3,"is_virtual":t)"
       R"(rue,"virtual_label":"copy","caption":null,"title":null,"description":null,"rating":0,"flag":-1,")"
       R"(is_panorama":true,"is_screenshot":true,"is_selfie":true,"burst_id":12,"burst_pick":true,"locked")"
       R"(:true})",
       R"({"id":7,"sha256":null,"filename":"a.jpg","captured_at":null,"imported_at":"2024-02-01 00:00:00",)"
       R"("width":null,"height":null,"orientation":0,"favorite":true,"is_video":true,"is_raw":true,"is_liv)"
       R"(e_photo":true,"is_panorama":true,"is_screenshot":true,"is_virtual":true,"color_label":null,"rati)"
       R"(ng":0,"flag":-1,"burst_id":12,"burst_pick":true,"locked":true})"},
      {"bytes that are not UTF-8",
       ", CAST(X'2F702FFF612E6A7067' AS TEXT) AS path, CAST(X'C3A5FE2E6A7067' AS TEXT) AS filename,"
       " 'tab\there \"q\" \\' AS caption",
       R"({"id":7,"uuid":"u-7","library_id":1,"path":"/p/)" "\xEF\xBF\xBD" R"(a.jpg","filename":")"
       "\xC3\xA5\xEF\xBF\xBD"
       R"(.jpg","extension":"jpg","mime_type":"image/jpeg","size_bytes":10,"sha256":"abc","phash":null,"wi)"
       R"(dth":640,"height":480,"orientation":90,"captured_at":"2024-01-02T03:04:05","imported_at":"2024-0)"
       R"(2-01 00:00:00","modified_at":null,"deleted_at":null,"favorite":true,"hidden":false,"color_label")"
       R"(:3,"is_video":false,"is_raw":false,"is_live_photo":false,"motion_path":null,"duration_ms":null,")"
       R"(parent_photo_id":null,"is_virtual":false,"virtual_label":null,"caption":"tab\there \"q\" \\","ti)"
       R"(tle":"T","description":null,"rating":4,"flag":-1,"is_panorama":false,"is_screenshot":false,"is_s)"
       R"(elfie":false,"burst_id":null,"burst_pick":false,"locked":false})",
       R"({"id":7,"sha256":"abc","filename":")" "\xC3\xA5\xEF\xBF\xBD"
       R"(.jpg","captured_at":"2024-01-02T03:04:05","imported_at":"2024-02-01 00:00:00","width":640,"heigh)"
       R"(t":480,"orientation":90,"favorite":true,"is_video":false,"is_raw":false,"is_live_photo":false,"i)"
       R"(s_panorama":false,"is_screenshot":false,"is_virtual":false,"color_label":3,"rating":4,"flag":-1,)"
       R"("burst_id":null,"burst_pick":false,"locked":false})"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure inside the loop, as the checks themselves do not say which
    // row they belong to.
    SCOPED_TRACE(c.name);
    auto row = db.conn().prepare("SELECT 0 AS unused" + c.overrides + ", * FROM (" + literal_row("") + ")");
    ASSERT_TRUE(row.step());
    const Photo p = map_photo_row(row);
    const PhotoMini m = map_photo_mini_row(row);
    // Each record goes through both routes, tree and direct text, against the same literal. The
    // list writers add only the brackets around a single record.
    EXPECT_EQ(dump_json(photo_json(p)), c.full);
    EXPECT_EQ(write_photos({p}), "[" + c.full + "]");
    EXPECT_EQ(dump_json(photo_mini_json(m)), c.mini);
    EXPECT_EQ(write_photo_minis({m}), "[" + c.mini + "]");
    // The expected cursor is put together from the mapped record. Plain quotes around the time are
    // enough, because a timestamp holds nothing that JSON escapes. The id 7 comes from the literal
    // row, and the case without a capture time takes the null branch.
    EXPECT_EQ(write_photo_page(PhotoPage{{m}, PhotoCursor{m.captured_at, m.id}}),
              R"({"items":[)" + c.mini + R"(],"next_cursor":{"captured_at":)" +
                  (m.captured_at ? "\"" + *m.captured_at + "\"" : std::string("null")) + R"(,"id":7}})");
  }
}

TEST(PhotoRecordReaders, CursorForms) {
  using nlohmann::json;
  // A missing time means the same as a null one: a place among the undated photos. Only the id is
  // required.
  EXPECT_EQ(commands::read_photo_cursor_value(json::parse(R"({"id":7})")), (PhotoCursor{std::nullopt, 7}));
  // Keys the reader does not know are skipped, so "x" does no harm.
  EXPECT_EQ(commands::read_photo_cursor_value(json::parse(R"({"id":7,"captured_at":null,"x":1})")),
            (PhotoCursor{std::nullopt, 7}));
  // The array form goes by position, time first and then id, and both elements must be present.
  EXPECT_EQ(commands::read_photo_cursor_value(json::parse(R"(["2024-01-01T00:00:00",7])")),
            (PhotoCursor{"2024-01-01T00:00:00", 7}));
  EXPECT_EQ(commands::read_photo_cursor(R"([null,3])"), (PhotoCursor{std::nullopt, 3}));

  struct Bad {
    const char* text;
    const char* expect;
  };
  // The arrays are one element short and one too long. 18446744073709551615 is the largest
  // unsigned 64-bit number, so it parses as an integer but does not fit a signed id. The repeated
  // key has to be given as text: a parsed JSON object keeps one value per key, so the repeat would
  // already be gone.
  for (const Bad& b : std::vector<Bad>{{R"({"captured_at":"x"})", "missing field `id`"},
                                       {R"([7])", "expected struct PhotoCursor with 2 elements"},
                                       {R"(["a",1,2])", "fewer elements in array"},
                                       {R"("cursor")", "expected struct PhotoCursor"},
                                       {R"({"id":1.5})", "floating point"},
                                       {R"({"id":1,"captured_at":5})", "expected a string"},
                                       {R"({"id":18446744073709551615})", "expected i64"},
                                       {R"({"id":1,"id":2})", "duplicate field `id`"}}) {
    try {
      // Reaching the next line means the text was accepted. That is reported without leaving the
      // loop, so the remaining cases still run.
      commands::read_photo_cursor(b.text);
      ADD_FAILURE() << b.text << " was accepted";
    } catch (const ValueError& e) {
      // Only a part of the message is compared, so wording around it may change. The full message
      // is printed when the part is missing.
      EXPECT_NE(std::string(e.what()).find(b.expect), std::string::npos) << b.text << " -> " << e.what();
    }
  }
}

TEST(PhotoRecordReaders, FilterForms) {
  using nlohmann::json;
  // Null and an absent key both leave the field empty, as sort and hidden show, and an unknown key
  // is skipped even when its value is an array.
  PhotoFilter f = commands::read_photo_filter(
      R"({"library_id":3,"favorite":true,"search":"cat","sort":null,"unknown":[1],"limit":-1})");
  EXPECT_EQ(f.library_id, 3);
  EXPECT_EQ(f.favorite, true);
  EXPECT_EQ(f.search, "cat");
  EXPECT_EQ(f.sort, std::nullopt);
  // The reader passes a negative limit on unchanged. Its meaning is decided by the query: no limit
  // for the photo list, a limit of 1 for the id list.
  EXPECT_EQ(f.limit, -1);
  EXPECT_EQ(f.hidden, std::nullopt);

  // The array form fills the 14 fields by position, so inserting or moving a field changes what
  // existing arrays mean. Null leaves its field empty, here the sixth, deleted. The numbers all
  // differ and neighbouring flags have different values, so two swapped neighbours would be
  // noticed.
  PhotoFilter a = commands::read_photo_filter(
      R"([1,2,3,false,true,null,true,false,"2020","2021","q","name_asc",10,20])");
  EXPECT_EQ(a.library_id, 1);
  EXPECT_EQ(a.album_id, 2);
  EXPECT_EQ(a.tag_id, 3);
  EXPECT_EQ(a.favorite, false);
  EXPECT_EQ(a.hidden, true);
  EXPECT_EQ(a.deleted, std::nullopt);
  EXPECT_EQ(a.is_video, true);
  EXPECT_EQ(a.is_raw, false);
  EXPECT_EQ(a.captured_from, "2020");
  EXPECT_EQ(a.captured_to, "2021");
  EXPECT_EQ(a.search, "q");
  EXPECT_EQ(a.sort, "name_asc");
  EXPECT_EQ(a.limit, 10);
  EXPECT_EQ(a.offset, 20);

  struct Bad {
    const char* text;
    const char* expect;
  };
  // The first array has 13 elements and also a number where favorite belongs, yet the expected
  // message is about the length, so a short array must be reported before its element types. The
  // second has 15. The other cases show that nothing is converted: 1 is not true, "3" is not an
  // id, and 2.5 is not rounded.
  for (const Bad& b : std::vector<Bad>{
           {"[1,2,3,4,5,6,7,8,9,10,11,12,13]", "expected struct PhotoFilter with 14 elements"},
           {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]", "fewer elements"},
           {"42", "expected struct PhotoFilter"},
           {R"({"favorite":1})", "expected a boolean"},
           {R"({"library_id":"3"})", "expected i64"},
           {R"({"limit":2.5})", "floating point"},
           {R"({"search":false})", "expected a string"},
           {R"({"limit":1,"limit":2})", "duplicate field `limit`"}}) {
    // Only ValueError is caught, so any other exception type fails the test even if its message
    // would match.
    try {
      commands::read_photo_filter(b.text);
      ADD_FAILURE() << b.text << " was accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(b.expect), std::string::npos) << b.text << " -> " << e.what();
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::queries
