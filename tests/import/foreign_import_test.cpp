// Imports of other programs' libraries: fixture Photos.sqlite and .lrcat
// databases made here with just the tables the importers read, over folders of
// small JPEGs. Each metadata value must land on the photo of its own file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "db/foreign.h"
#include "import/apple_photos.h"
#include "import/foreign.h"
#include "import/lightroom.h"
#include "metadata/exif_fixture.h"
#include "support/scan_hooks.h"
#include "support/temp_home.h"

namespace glimmerdeck::import {
namespace {

namespace fs = std::filesystem;
using namespace testfx;

// Runs `sql` on a fresh database file at `p` (created with its folder).
void make_db(const fs::path& p, const std::string& sql) {
  // SQLite creates a missing database file but not its folder.
  fs::create_directories(p.parent_path());
  db::Connection c(p);
  c.execute_batch(sql);
}

// Every file gets the same bytes, built once. Photos therefore differ only by path, and a value
// that lands on the wrong photo cannot be explained by different content.
void put_jpegs(const fs::path& root, std::initializer_list<const char*> names) {
  static const Bytes jpeg = jpeg_with_exif(16, 12, canon_tiff());
  for (const char* n : names) {
    fs::create_directories((root / n).parent_path());
    write_bytes(root / n, jpeg);
  }
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh library database with one library row, torn down with the test. Member order matters: db
// is opened inside dir, so dir must be constructed first, and reverse destruction lets go of this
// handle before the folder object goes.
struct Library {
  testkit::TempHome home;
  testkit::TempDir dir;
  db::DbHandle db = db::open_database(dir.path() / "lib.db");
  std::int64_t id = 0;
  Library() {
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', '/l')");
    // The row id belongs to the connection that did the insert, so it is read while the same lock
    // is held.
    id = conn->last_insert_rowid();
  }
  // A column of the photo stored at exactly `path` ("NULL" when null; "" when no photo).
  std::string column(const fs::path& path, const std::string& col) {
    auto conn = db->lock();
    // The column name is spliced in because SQL parameters can only stand for values; the path is
    // bound. The cast lets integer and text columns be compared with the same string expectations.
    auto st = conn->prepare("SELECT CAST(" + col + " AS TEXT) FROM photos WHERE path = ?1");
    st.bind(1, std::string_view(path.native()));
    if (!st.step()) return "";
    return st.opt_text(0).value_or("NULL");
  }
  // The temporary lock lasts until the end of the return expression, so the query runs under it.
  std::int64_t count(const std::string& sql) { return db->lock()->query_i64(sql); }
};

// Most columns have no declared type, so SQLite stores each value in the class it was written
// with: '1' stays text and 5 stays an integer. The tests rely on this to feed the importer values
// of the wrong type. ZGENERICALBUM's Z_PK is untyped too, which is what lets the text key '13'
// exist.
const char* const kAppleSchema = R"(
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY, ZFILENAME, ZFAVORITE, ZTITLE, ZCAPTION);
CREATE TABLE ZGENERICALBUM (Z_PK, ZTITLE);
)";

TEST(ForeignDatabase, OpensReadOnlyAndNeverCreates) {
  testkit::TempDir dir;
  // Opening and preparing are chained in one expression, so the error may come from either step.
  // The next check makes sure the attempt left no empty file behind.
  EXPECT_THROW(db::open_foreign_readonly(dir.path() / "none.sqlite")->prepare("SELECT 1 FROM sqlite_master"),
               AppError);
  EXPECT_FALSE(fs::exists(dir.path() / "none.sqlite"));
  make_db(dir.path() / "f.sqlite", "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  auto conn = db::open_foreign_readonly(dir.path() / "f.sqlite");
  EXPECT_EQ(conn->query_i64("SELECT a FROM t"), 1);
  EXPECT_THROW(conn->execute("INSERT INTO t VALUES (2)"), AppError);
  // Both variables start at the opposite of the expected value, so a config call that writes
  // nothing back fails the test.
  int defensive = 0, trusted = 1;
  // Passing -1 reads the setting without changing it.
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(trusted, 0);
}

TEST(ForeignPaths, JoinedAsTheWalkJoins) {
  struct Case {
    const char* base;
    const char* folder;
    const char* file;
    std::optional<std::string> out;
  };
  // Doubled slashes collapse to one, and an empty folder means the base itself. A "." or ".."
  // component, an empty file name or a file name holding a slash gives no path at all.
  for (const auto& c : {Case{"/r", "", "x.jpg", "/r/x.jpg"}, Case{"/r", "sub/", "x.jpg", "/r/sub/x.jpg"},
                        Case{"/r/", "a//b", "x.jpg", "/r/a/b/x.jpg"}, Case{"/r", "../up/", "x.jpg", std::nullopt},
                        Case{"/r", "a/./", "x.jpg", std::nullopt}, Case{"/r", "a", "..", std::nullopt},
                        Case{"/r", "a", "b/x.jpg", std::nullopt}, Case{"/r", "a", "", std::nullopt}}) {
    auto p = foreign_media_path(c.base, c.folder, c.file);
    // The comparison is on strings because fs::path equality works component by component and
    // would accept "a//b" as "a/b".
    EXPECT_EQ(p ? std::optional(p->string()) : std::nullopt, c.out) << c.base << " " << c.folder << " " << c.file;
  }
}

TEST(AppleImport, CarriesMetadataOntoTheRightPhotosAndAlbums) {
  Library lib;
  const fs::path apple = lib.dir.path() / "My Library.photoslibrary";
  const fs::path orig = apple / "originals";
  // BX1.jpg is there for the asset row B_1.jpg, which has no file: in a LIKE pattern the
  // underscore would match the X and give this photo another's title. odd.jpg is named only
  // through a folder containing "..".
  put_jpegs(orig, {"A/x.jpg", "A/y.jpg", "A/z.jpg", "B/BX1.jpg", "root.jpg", "A/odd.jpg"});
  const fs::path database = apple / "database" / "Photos.sqlite";
  // Expected outcome by row: 1 gives a favourite and a title, 3 a caption, 4 only a caption
  // because its favourite is text and its title a number. Row 5 has no directory and so means the
  // originals folder itself, and its 2 counts as a favourite. Rows 2, 6, 7 and 8 must change
  // nothing; row 8 differs from row 1 only in letter case.
  make_db(database, std::string(kAppleSchema) + R"(
INSERT INTO ZASSET VALUES (1, 'A', 'x.jpg', 1, 'Title X', '');
INSERT INTO ZASSET VALUES (2, 'B', 'B_1.jpg', 1, 'not mine', 'not mine');
INSERT INTO ZASSET VALUES (3, 'A', 'y.jpg', NULL, NULL, 'Caption Y');
INSERT INTO ZASSET VALUES (4, 'A', 'z.jpg', '1', 5, 'Caption Z');
INSERT INTO ZASSET VALUES (5, NULL, 'root.jpg', 2, '', NULL);
INSERT INTO ZASSET VALUES (6, 'A', NULL, 1, 'no file', NULL);
INSERT INTO ZASSET VALUES (7, '../originals/A', 'odd.jpg', 1, 'escaped', NULL);
INSERT INTO ZASSET VALUES (8, 'a', 'X.JPG', 1, 'case', NULL);
INSERT INTO ZGENERICALBUM VALUES (10, 'Trip');
INSERT INTO ZGENERICALBUM VALUES (11, 'Trip');
INSERT INTO ZGENERICALBUM VALUES (12, 'Existing');
INSERT INTO ZGENERICALBUM VALUES ('13', 'Text key');
INSERT INTO ZGENERICALBUM VALUES (14, NULL);
INSERT INTO ZGENERICALBUM VALUES (15, 'Late');
CREATE TABLE Z_28ASSETS (Z_3ASSETS, Z_28ALBUMS);
INSERT INTO Z_28ASSETS VALUES (1, 10), (3, 10), (2, 10), (1, 11), (3, 12);
PRAGMA journal_mode = WAL;
)");
  // Later rows live only in the -wal file, as in a library copied while open.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &raw), SQLITE_OK);
    int set = 0;
    // Closing the last connection normally copies the -wal file into the database and deletes it.
    // This option prevents that, so the row for album 15 stays outside the main file.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &set);
    ASSERT_EQ(set, 1);
    ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO Z_28ASSETS VALUES (5, 15)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  // Without this check the test could pass with the row already merged into the database.
  ASSERT_GT(fs::file_size(fs::path(database.string() + "-wal")), 0u);
  // With the shared-memory index gone, a reader has to work out the contents of the -wal file by
  // itself.
  fs::remove(database.string() + "-shm");
  // The importer must read the pending row without checkpointing it, which would alter the main
  // file; the bytes are compared after the import.
  const std::string before = file_bytes(database);
  {
    auto conn = lib.db->lock();
    // The existing album is a smart one sharing its name with album 12, to which asset 3 belongs.
    // The import must neither add a second album of that name nor put photos into this one.
    conn->execute("INSERT INTO albums (uuid, name, type) VALUES ('e', 'Existing', 'smart')");
  }

  core::NullEventSink events;
  auto result = import_apple_photos_library(events, lib.db, lib.id, apple, testkit::quiet_scan_hooks());
  // Six files were scanned. The favourites are x.jpg and root.jpg, the captions those of y.jpg and
  // z.jpg, and the new albums Trip and Late.
  EXPECT_EQ(result.to_json().dump(),
            R"({"photos_imported":6,"albums_created":2,"favorites_marked":2,"captions_set":2})");
  EXPECT_EQ(file_bytes(database), before);

  struct Expect {
    const char* file;
    const char* favorite;
    const char* title;
    const char* caption;
  };
  for (const auto& e : {Expect{"A/x.jpg", "1", "Title X", "NULL"}, Expect{"B/BX1.jpg", "0", "NULL", "NULL"},
                        Expect{"A/y.jpg", "0", "NULL", "Caption Y"}, Expect{"A/z.jpg", "0", "NULL", "Caption Z"},
                        Expect{"root.jpg", "1", "NULL", "NULL"}, Expect{"A/odd.jpg", "0", "NULL", "NULL"}}) {
    SCOPED_TRACE(e.file);
    EXPECT_EQ(lib.column(orig / e.file, "favorite"), e.favorite);
    EXPECT_EQ(lib.column(orig / e.file, "title"), e.title);
    EXPECT_EQ(lib.column(orig / e.file, "caption"), e.caption);
  }
  // One Trip (the second finds the first), the existing album left alone,
  // the text-keyed row skipped, Late filled from the row in the -wal file.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM albums"), 3);
  // Assets 1, 2 and 3 are listed in Trip, but asset 2 has no photo, which leaves two.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM album_photos ap JOIN albums a ON a.id = ap.album_id "
                      "WHERE a.name = 'Trip'"),
            2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM album_photos ap JOIN albums a ON a.id = ap.album_id "
                      "WHERE a.name = 'Existing'"),
            0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM album_photos ap JOIN albums a ON a.id = ap.album_id "
                      "WHERE a.name = 'Late' AND a.type = 'manual'"),
            1);

  // Again: no photo twice, metadata counted again, no album created or filled.
  auto again = import_apple_photos_library(events, lib.db, lib.id, apple, testkit::quiet_scan_hooks());
  EXPECT_EQ(again.to_json().dump(),
            R"({"photos_imported":0,"albums_created":0,"favorites_marked":2,"captions_set":2})");
}

// The number in the member table's name varies while its columns stay the same. The first three
// names must be found; Z_99ASSETS must not, and then the album is still created but stays empty.
TEST(AppleImport, MemberTableLayouts) {
  for (const char* table : {"Z_31ASSETS", "Z_28ASSETS", "Z_30ASSETS", "Z_99ASSETS"}) {
    SCOPED_TRACE(table);
    // A new library per table keeps one round's album from being found by the next.
    Library lib;
    const fs::path apple = lib.dir.path() / "L.photoslibrary";
    put_jpegs(apple / "originals", {"A/x.jpg"});
    make_db(apple / "database" / "Photos.sqlite",
            std::string(kAppleSchema) + "INSERT INTO ZASSET VALUES (1, 'A', 'x.jpg', 0, NULL, NULL);" +
                "INSERT INTO ZGENERICALBUM VALUES (7, 'Album');" + "CREATE TABLE " + table +
                " (Z_3ASSETS, Z_28ALBUMS); INSERT INTO " + table + " VALUES (1, 7);");
    core::NullEventSink events;
    auto result = import_apple_photos_library(events, lib.db, lib.id, apple, testkit::quiet_scan_hooks());
    EXPECT_EQ(result.albums_created, 1u);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM album_photos"), std::string(table) == "Z_99ASSETS" ? 0 : 1);
  }
}

// Both packages hold the same bytes at the same relative path, so only the full path tells the two
// photos apart. Matching by content or by path tail would let the second import retitle the first
// photo.
TEST(AppleImport, TwoLibrariesWithTheSameOriginalKeepTheirOwnTitles) {
  Library lib;
  core::NullEventSink events;
  for (const char* name : {"One.photoslibrary", "Two.photoslibrary"}) {
    const fs::path apple = lib.dir.path() / name;
    put_jpegs(apple / "originals", {"A/x.jpg"});
    make_db(apple / "database" / "Photos.sqlite",
            std::string(kAppleSchema) + "INSERT INTO ZASSET VALUES (1, 'A', 'x.jpg', 0, '" + name + "', NULL);");
    import_apple_photos_library(events, lib.db, lib.id, apple, testkit::quiet_scan_hooks());
  }
  // Titles are read only after both imports, so an overwrite by the second one would be seen.
  for (const char* name : {"One.photoslibrary", "Two.photoslibrary"})
    EXPECT_EQ(lib.column(lib.dir.path() / name / "originals/A/x.jpg", "title"), name);
}

TEST(AppleImport, FailuresAndMissingParts) {
  Library lib;
  core::NullEventSink events;
  const auto hooks = testkit::quiet_scan_hooks();
  const fs::path none = lib.dir.path() / "none.photoslibrary";
  try {
    import_apple_photos_library(events, lib.db, lib.id, none, hooks);
    // ADD_FAILURE records the failure without leaving the test, so the later cases still run.
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Not found: " + none.string() + "/originals not found \u2014 is this an Apple Photos library?");
  }

  // Without its database the media still come in.
  const fs::path copy = lib.dir.path() / "copy.photoslibrary";
  put_jpegs(copy / "originals", {"A/x.jpg", "B/y.jpg"});
  EXPECT_EQ(import_apple_photos_library(events, lib.db, lib.id, copy, hooks).to_json().dump(),
            R"({"photos_imported":2,"albums_created":0,"favorites_marked":0,"captions_set":0})");

  // Another layout, or no database at all: the scanned photos stay.
  struct Case {
    const char* name;
    std::string content;
  };
  for (const auto& c : {Case{"layout", "sql:CREATE TABLE ZOTHER (a);"}, Case{"garbage", "not a database at all"}}) {
    SCOPED_TRACE(c.name);
    const fs::path apple = lib.dir.path() / (std::string(c.name) + ".photoslibrary");
    put_jpegs(apple / "originals", {"x.jpg"});
    const fs::path database = apple / "database" / "Photos.sqlite";
    // The "sql:" prefix, four characters long, marks content to run as SQL in a real database;
    // anything else is written out as the raw file.
    if (c.content.rfind("sql:", 0) == 0) {
      make_db(database, c.content.substr(4));
    } else {
      fs::create_directories(database.parent_path());
      // The padding makes the file longer than SQLite's 100-byte header, so it is rejected for its
      // content and not for being short. The temporary stream closes at the end of this statement,
      // before the import reads the file.
      std::ofstream(database) << c.content << std::string(4096, 'x');
    }
    try {
      import_apple_photos_library(events, lib.db, lib.id, apple, hooks);
      ADD_FAILURE() << "no error";
    } catch (const AppError& e) {
      // A valid database with other tables and a file that is no database at all give the same
      // message.
      EXPECT_EQ(std::string(e.what()),
                "Other: Apple library schema not recognized (this version of Photos may use a different layout)");
    }
    // column() returns an empty string only when no row has this path, so this shows the scan's
    // photo outlived the failed metadata step.
    EXPECT_NE(lib.column(apple / "originals/x.jpg", "id"), "");
  }
}

// As in the Apple schema, the untyped columns keep 42, '3', 3.7 and 1e300 exactly as inserted.
const char* const kLightroomSchema = R"(
CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath);
CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, pathFromRoot);
CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, idx_filename, folder);
CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, rootFile, rating, colorLabels, pick, caption);
)";

TEST(LightroomImport, RatingsPicksAndCaptionsLandOnTheirOwnFiles) {
  Library lib;
  const fs::path root = lib.dir.path() / "Pictures";
  // The two x.jpg files differ only by folder, so ratings must be matched by full path. B_1x.jpg
  // is close to the catalogue's B_1.jpg, which has no file, and must stay untouched.
  put_jpegs(root, {"x.jpg", "sub/x.jpg", "sub/y.jpg", "z.jpg", "big.jpg", "small.jpg", "other.jpg", "B_1x.jpg"});
  const fs::path catalog = lib.dir.path() / "cat" / "Catalog.lrcat";
  // Raw values reach every conversion: 3.7 is cut to 3, and plus or minus 1e300 is held at the
  // 64-bit integer limits. A rating of '3' as text, picks of 1.5 and '1', and a caption of 7 are
  // ignored. Folder 3 has a NULL path, which counts as the root, so small.jpg still gets its
  // rating.
  make_db(catalog, std::string(kLightroomSchema) + "INSERT INTO AgLibraryRootFolder VALUES (1, '" + root.string() +
                       "/');" + R"(
INSERT INTO AgLibraryFolder VALUES (1, ''), (2, 'sub/'), (3, NULL);
INSERT INTO AgLibraryFile VALUES (1, 'x.jpg', 1), (2, 'x.jpg', 2), (3, 'y.jpg', 2), (4, 'z.jpg', 1),
  (5, 'gone.jpg', 1), (6, 42, 1), (7, 'big.jpg', 1), (8, 'small.jpg', 3), (9, 'other.jpg', 1), (10, 'B_1.jpg', 1);
INSERT INTO Adobe_images (rootFile, rating, colorLabels, pick, caption) VALUES
  (1, 5, 'Red', 0, ''),
  (2, 2, NULL, -1, 'Under sub'),
  (3, NULL, NULL, 1, NULL),
  (4, 3.7, NULL, NULL, 7),
  (5, 4, NULL, 1, 'gone'),
  (6, 4, NULL, 1, 'not text'),
  (7, 1e300, NULL, 1.5, NULL),
  (8, -1e300, NULL, '1', NULL),
  (9, '3', NULL, NULL, 'Other'),
  (10, 5, NULL, 1, 'not mine');
)");
  core::NullEventSink events;
  auto result = import_lightroom_catalog(events, lib.db, lib.id, catalog, std::nullopt, testkit::quiet_scan_hooks());
  // Five ratings are set: on both x.jpg files, z.jpg, big.jpg and small.jpg. The three flags
  // include the explicit 0 on the root x.jpg, which counts although it leaves the column at 0.
  // Rows whose file is gone add nothing.
  EXPECT_EQ(result.to_json().dump(),
            R"({"photos_imported":8,"ratings_set":5,"flags_set":3,"keywords_imported":0})");
  struct Expect {
    const char* file;
    const char* rating;
    const char* flag;
    const char* caption;
  };
  for (const auto& e : {Expect{"x.jpg", "5", "0", "NULL"}, Expect{"sub/x.jpg", "2", "-1", "Under sub"},
                        Expect{"sub/y.jpg", "0", "1", "NULL"}, Expect{"z.jpg", "3", "0", "NULL"},
                        Expect{"big.jpg", "9223372036854775807", "0", "NULL"},
                        Expect{"small.jpg", "-9223372036854775808", "0", "NULL"},
                        Expect{"other.jpg", "0", "0", "Other"}, Expect{"B_1x.jpg", "0", "0", "NULL"}}) {
    SCOPED_TRACE(e.file);
    EXPECT_EQ(lib.column(root / e.file, "rating"), e.rating);
    EXPECT_EQ(lib.column(root / e.file, "flag"), e.flag);
    EXPECT_EQ(lib.column(root / e.file, "caption"), e.caption);
  }
}

TEST(LightroomImport, RootChoiceAndFailures) {
  Library lib;
  core::NullEventSink events;
  const auto hooks = testkit::quiet_scan_hooks();
  const fs::path root = lib.dir.path() / "Photos";
  put_jpegs(root, {"a.jpg"});
  // These rows leave out the root folder, so each catalogue below can supply its own or none.
  const std::string rows = R"(
INSERT INTO AgLibraryFolder VALUES (1, '');
INSERT INTO AgLibraryFile VALUES (1, 'a.jpg', 1);
INSERT INTO Adobe_images (rootFile, rating, pick) VALUES (1, 4, 1);
)";
  // Checks the whole message, not just the type, since every failure here arrives as an AppError.
  auto expect_error = [&](const fs::path& catalog, const std::optional<fs::path>& given, const std::string& text) {
    try {
      import_lightroom_catalog(events, lib.db, lib.id, catalog, given, hooks);
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };

  expect_error(lib.dir.path() / "none.lrcat", std::nullopt,
               "Not found: Catalog not found: " + (lib.dir.path() / "none.lrcat").string());
  const fs::path rootless = lib.dir.path() / "rootless.lrcat";
  make_db(rootless, std::string(kLightroomSchema) + rows);
  expect_error(rootless, std::nullopt, "Invalid input: Could not determine photos root from catalog");
  // Without a root the import must stop before scanning, so not even a.jpg is stored.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM photos"), 0);

  // A given root wins over the catalogue's own.
  const fs::path elsewhere = lib.dir.path() / "elsewhere.lrcat";
  // The catalogue's own root does not hold the photos, so the result below is possible only if the
  // given one is used for both the scan and the path matching.
  make_db(elsewhere, std::string(kLightroomSchema) + "INSERT INTO AgLibraryRootFolder VALUES (1, '/nowhere/at/all/');" +
                         rows);
  EXPECT_EQ(import_lightroom_catalog(events, lib.db, lib.id, elsewhere, root, hooks).to_json().dump(),
            R"({"photos_imported":1,"ratings_set":1,"flags_set":1,"keywords_imported":0})");
  EXPECT_EQ(lib.column(root / "a.jpg", "rating"), "4");

  // Another layout: the scanned photos stay.
  const fs::path other = lib.dir.path() / "other.lrcat";
  make_db(other, "CREATE TABLE AgLibraryRootFolder (absolutePath);");
  // a.jpg is already stored from the import above; only a new file can show that this run scanned
  // before it failed.
  put_jpegs(root, {"b.jpg"});
  expect_error(other, root, "Other: LR schema mismatch: no such table: AgLibraryFile");
  EXPECT_NE(lib.column(root / "b.jpg", "id"), "");
}

// The catalogue is opened once: a name swapped for a link to the library's
// database right after the check still has SQLite read the checked file.
TEST(LightroomImport, ReadsTheCatalogueItCheckedWhenTheNameIsSwappedAfterwards) {
  Library lib;
  const fs::path root = lib.dir.path() / "Photos";
  put_jpegs(root, {"a.jpg"});
  const fs::path catalog = lib.dir.path() / "Catalog.lrcat";
  make_db(catalog, std::string(kLightroomSchema) + "INSERT INTO AgLibraryRootFolder VALUES (1, '" + root.string() +
                       "/');" + R"(
INSERT INTO AgLibraryFolder VALUES (1, '');
INSERT INTO AgLibraryFile VALUES (1, 'a.jpg', 1);
INSERT INTO Adobe_images (rootFile, rating, pick) VALUES (1, 4, 1);
)");
  int swaps = 0;
  file_safety::set_input_opened_hook([&](const fs::path& p) {
    // The hook receives the path of an opened input, so paths other than the catalogue's are
    // passed over.
    if (p != catalog) return;
    // A rename does not disturb a file that is already open. From here on the catalogue's name
    // leads to lib.db, so opening it again by name would read the wrong database.
    fs::rename(catalog, lib.dir.path() / "moved.lrcat");
    fs::create_symlink(lib.dir.path() / "lib.db", catalog);
    ++swaps;
  });
  struct Reset {
    // The hook holds references to this test's locals. The destructor removes it on every way out,
    // and since reset is declared after them it runs before they are gone.
    ~Reset() { file_safety::set_input_opened_hook({}); }
  } reset;
  core::NullEventSink events;
  EXPECT_EQ(import_lightroom_catalog(events, lib.db, lib.id, catalog, std::nullopt, testkit::quiet_scan_hooks())
                .to_json()
                .dump(),
            R"({"photos_imported":1,"ratings_set":1,"flags_set":1,"keywords_imported":0})");
  // Proves the swap really took place, and just once; without it the import could succeed on an
  // unswapped file and show nothing.
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(lib.column(root / "a.jpg", "rating"), "4");
}

}  // namespace
}  // namespace glimmerdeck::import
