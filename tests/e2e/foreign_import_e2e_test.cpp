// Imports of other programs' libraries through the real program: fixture
// databases made here, answers in their key order, metadata on the files.
#include <gtest/gtest.h>

#include <vips/vips8>

#include "db/connection.h"
#include "imaging/decode.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Creates the parent folders first, so callers can name a nested path straight away.
void write_jpeg(const fs::path& p) {
  imaging::init_vips();
  fs::create_directories(p.parent_path());
  (vips::VImage::black(12, 8, vips::VImage::option()->set("bands", 3)) + 120)
      .cast(VIPS_FORMAT_UCHAR)
      .write_to_file(p.c_str());
}

// Builds a foreign database from a script. The connection ends with the function, before the
// program opens the file.
void make_db(const fs::path& p, const std::string& sql) {
  fs::create_directories(p.parent_path());
  db::Connection c(p);
  c.execute_batch(sql);
}

TEST(ForeignImportE2e, LightroomAndApplePhotosLibraries) {
  E2eApp app;
  TempDir media;
  app.call("settings_get", {{"key", "x"}});  // set-up has finished: the database exists
  // Declared outside the block because the id is needed for the imports, after the connection has
  // gone.
  std::int64_t library = 0;
  {
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('e2e', 'E2E', ?1)", media.path().string());
    library = conn.last_insert_rowid();
  }

  const fs::path root = media.path() / "Pictures";
  // Two files with the same name in different folders: the expected rows below come out right only
  // if the folder is matched as well as the name.
  write_jpeg(root / "x.jpg");
  write_jpeg(root / "sub" / "x.jpg");
  const fs::path catalog = media.path() / "Catalog.lrcat";
  // A small catalogue without any keyword tables, which the import takes as no keywords. The
  // second image has the fractional rating 2.9 and a negative pick, to see how both are carried
  // over.
  make_db(catalog, R"(
CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath);
CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, pathFromRoot);
CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, idx_filename, folder);
CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, rootFile, rating, colorLabels, pick, caption);
INSERT INTO AgLibraryFolder VALUES (1, ''), (2, 'sub/');
INSERT INTO AgLibraryFile VALUES (1, 'x.jpg', 1), (2, 'x.jpg', 2);
INSERT INTO Adobe_images (rootFile, rating, pick, caption) VALUES (1, 4, 1, 'top'), (2, 2.9, -1, 'below');
)");
  {
    db::Connection c(catalog);
    // The temporary folder is known only at run time, so this row is bound separately. The path
    // ends in a slash, as the parts are joined by appending: root, then 'sub/', then x.jpg.
    c.execute("INSERT INTO AgLibraryRootFolder (absolutePath) VALUES (?1)", root.string() + "/");
  }
  // Compared as text, so the order of the keys is checked along with the counts.
  EXPECT_EQ(app.call_ordered("import_lightroom", {{"libraryId", library}, {"catalogPath", catalog.string()}}).dump(),
            R"({"photos_imported":2,"ratings_set":2,"flags_set":2,"keywords_imported":0})");
  // The event gives the folder without the trailing slash stored in the catalogue.
  EXPECT_EQ(app.wait_event("scan_progress")["current_path"], root.string());
  // A relative path is resolved against the working directory, and the message shows the full
  // path.
  EXPECT_EQ(app.call_err("import_lightroom", {{"libraryId", library}, {"catalogPath", "none.lrcat"}}),
            "Not found: Catalog not found: " + (fs::current_path() / "none.lrcat").string());
  // An empty photosRoot is refused as invalid, not treated like one left out.
  EXPECT_EQ(app.call_err("import_lightroom",
                         {{"libraryId", library}, {"catalogPath", catalog.string()}, {"photosRoot", ""}}),
            "Invalid input: `photosRoot` of command `import_lightroom`: empty path");

  const fs::path apple = media.path() / "Old.photoslibrary";
  write_jpeg(apple / "originals" / "A" / "a.jpg");
  // The file is found through ZDIRECTORY and ZFILENAME below originals, here originals/A/a.jpg.
  // The row (1, 3) in the link table puts asset 1 into the album Summer.
  make_db(apple / "database" / "Photos.sqlite", R"(
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY, ZFILENAME, ZFAVORITE, ZTITLE, ZCAPTION);
CREATE TABLE ZGENERICALBUM (Z_PK, ZTITLE);
CREATE TABLE Z_31ASSETS (Z_3ASSETS, Z_28ALBUMS);
INSERT INTO ZASSET VALUES (1, 'A', 'a.jpg', 1, 'Title', 'Caption');
INSERT INTO ZGENERICALBUM VALUES (3, 'Summer');
INSERT INTO Z_31ASSETS VALUES (1, 3);
)");
  // The library path is given with a trailing slash; the row check below still finds the photo
  // under the plain path.
  EXPECT_EQ(app.call_ordered("import_apple_photos", {{"libraryId", library}, {"libraryPath", apple.string() + "/"}})
                .dump(),
            R"({"photos_imported":1,"albums_created":1,"favorites_marked":1,"captions_set":1})");
  // The folder exists but has no originals inside, and that is what the message reports.
  EXPECT_EQ(app.call_err("import_apple_photos", {{"libraryId", library}, {"libraryPath", root.string()}}),
            "Not found: " + root.string() + "/originals not found \u2014 is this an Apple Photos library?");

  {
    db::Connection conn(app.db_path());
    // Puts one photo into a line of rating|flag|caption|favorite|title. A null caption or title
    // reads as empty, so a line ending in a bar means there is no title.
    auto row = [&](const fs::path& p) {
      auto st = conn.prepare("SELECT rating, flag, IFNULL(caption, ''), favorite, IFNULL(title, '') FROM photos "
                             "WHERE path = ?1");
      st.bind(1, p.string());
      EXPECT_TRUE(st.step()) << p;
      return std::to_string(st.get_i64(0)) + "|" + std::to_string(st.get_i64(1)) + "|" + st.get_text(2) + "|" +
             std::to_string(st.get_i64(3)) + "|" + st.get_text(4);
    };
    EXPECT_EQ(row(root / "x.jpg"), "4|1|top|0|");
    // The rating 2.9 has been cut to 2, not rounded to 3, and the pick of -1 has become the flag.
    EXPECT_EQ(row(root / "sub" / "x.jpg"), "2|-1|below|0|");
    EXPECT_EQ(row(apple / "originals" / "A" / "a.jpg"), "0|0|Caption|1|Title");
    // Joined through the album's name, so this proves both that the album exists and that exactly
    // one photo is in it.
    EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM album_photos ap JOIN albums a ON a.id = ap.album_id "
                             "WHERE a.name = 'Summer'"),
              1);
  }
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
