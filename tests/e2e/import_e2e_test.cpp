// Import, rescan and volume commands through the real program.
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

// Makes one flat grey: black plus 90 puts 90 in each of the three bands, the value the thumbnail
// check further down looks for. The sum has a wider number format than a byte, so the cast brings
// it back to 8 bits before saving.
void write_png(const fs::path& p, int w, int h) {
  imaging::init_vips();
  (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 90).cast(VIPS_FORMAT_UCHAR).write_to_file(p.c_str());
}

// Adds the library row directly to the running app's database instead of through a command, and
// returns its row id, which the tests pass on as libraryId. The uuid is fixed, so a second library
// made here in the same database would carry the same one.
std::int64_t add_library(E2eApp& app, const fs::path& root) {
  app.call("settings_get", {{"key", "x"}});  // set-up has finished: the database exists
  db::Connection conn(app.db_path());
  db::prepare_connection(conn);
  conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('e2e-lib', 'E2E', ?1)", root.string());
  return conn.last_insert_rowid();
}

TEST(ImportE2e, ImportRescanAndTheirEvents) {
  E2eApp app;
  TempDir media;
  // The widths are 8, 9 and 10, so no two files are identical and the count of 3 below doesn't
  // depend on how exact copies are treated.
  for (int i = 0; i < 3; ++i) write_png(media.path() / ("p" + std::to_string(i) + ".png"), 8 + i, 8);
  const auto library = add_library(app, media.path());

  EXPECT_EQ(app.call("import_folder", {{"libraryId", library}, {"path", media.path().string()}}), 3);
  const json first = app.wait_event("scan_progress");
  EXPECT_EQ(first["phase"], "scanning");
  EXPECT_EQ(first["current_path"], media.path().string());
  // Waiting for the done phase comes before the event list is read: read sooner, its last entry
  // could still be a scanning one.
  const json done = app.wait_event_where("scan_progress", [](const json& p) { return p["phase"] == "done"; });
  EXPECT_EQ(done["total"], 3);
  EXPECT_EQ(done["finished"], true);
  auto raw = app.events("scan_progress").back().raw;
  // The text itself is compared because parsed JSON objects don't keep the order of their keys.
  // For library 2 the event must hold {"library_id":2,"total":3,"processed":3, and so on, ending
  // with an empty current_path, the phase and the finished flag.
  EXPECT_NE(raw.find(R"({"library_id":)" + std::to_string(library) + R"(,"total":3,"processed":3,"current_path":"","phase":"done","finished":true})"),
            std::string::npos)
      << raw;

  // The reply counts newly added photos, so the same folder gives 3 the first time and 0 the
  // second.
  EXPECT_EQ(app.call("import_folder", {{"libraryId", library}, {"path", media.path().string()}}), 0);
  EXPECT_EQ(app.call("rescan_library", {{"libraryId", library}}), 0);
  write_png(media.path() / "new.png", 5, 5);
  // Four files are on disk now, but only new.png is unknown, hence 1.
  EXPECT_EQ(app.call("rescan_library", {{"libraryId", library}}), 1);

  // The value depends on the machine running the test, so only its type is checked.
  EXPECT_TRUE(app.call("ffmpeg_available").is_boolean());
  EXPECT_EQ(app.close(), 0);
}

// A mistyped folder or library is answered with an error that names it,
// before any work: no scan starts and nothing is stored.
TEST(ImportE2e, MistakesAreAnsweredWithErrorsNamingThem) {
  E2eApp app;
  TempDir media;
  write_png(media.path() / "p.png", 8, 8);
  // This library is real, so the rows that use it can fail only because of their path.
  const auto library = add_library(app, media.path());
  const std::string folder = media.path().string();
  const std::string missing = (media.path() / "nope").string();
  const std::string file = (media.path() / "p.png").string();
  const std::string no_folder = "Not found: folder " + missing + " not found";
  const std::string not_folder = "Not found: " + file + " is not a folder";
  const std::string no_library = "Not found: library 9999 not found";
  struct Case {
    const char* cmd;
    json args;
    std::string error;
  };
  // The rows with library 9999 pass a path that exists, so the library must be what is refused.
  // For import_lightroom that path is a PNG, not a catalogue: the expected error shows the id is
  // checked ahead of the file's content.
  const Case cases[] = {
      {"import_folder", {{"libraryId", library}, {"path", missing}}, no_folder},
      {"import_folder", {{"libraryId", library}, {"path", file}}, not_folder},
      {"import_folder", {{"libraryId", 9999}, {"path", folder}}, no_library},
      {"add_watch_folder", {{"libraryId", library}, {"path", missing}}, no_folder},
      {"add_watch_folder", {{"libraryId", library}, {"path", file}}, not_folder},
      {"add_watch_folder", {{"libraryId", 9999}, {"path", folder}}, no_library},
      {"import_google_takeout", {{"libraryId", library}, {"takeoutPath", missing}}, no_folder},
      {"import_google_takeout", {{"libraryId", 9999}, {"takeoutPath", folder}}, no_library},
      {"rescan_library", {{"libraryId", 9999}}, no_library},
      {"import_apple_photos", {{"libraryId", 9999}, {"libraryPath", folder}}, no_library},
      {"import_lightroom", {{"libraryId", 9999}, {"catalogPath", file}}, no_library},
      {"volume_add", {{"libraryId", 9999}, {"rootPath", folder}, {"label", "x"}}, no_library},
      {"library_set_mount_root", {{"libraryId", 9999}, {"newRoot", folder}}, no_library},
      {"create_source", {{"libraryId", 9999}, {"provider", "dropbox"}, {"displayName", "x"}}, no_library},
  };
  for (const auto& c : cases) EXPECT_EQ(app.call_err(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();
  EXPECT_TRUE(app.events("scan_progress").empty());
  db::Connection conn(app.db_path());
  // The library's folder does hold p.png, so a scan that had run after all could show up here as a
  // row.
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM photos"), 0);
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM watch_folders"), 0);
  EXPECT_EQ(app.close(), 0);
}

TEST(ImportE2e, NamesThatAreNotUtf8StayApartAndOpen) {
  E2eApp app;
  TempDir media;
  // Two names that differ only in a byte that is not UTF-8, and one control.
  const std::vector<std::string> names = {"a\xff.png", "a\xfe.png", "plain.png"};
  for (const auto& n : names) write_png(media.path() / n, 12, 9);
  const auto library = add_library(app, media.path());
  // Three, then none: the two odd names are neither merged into one photo nor taken for new files
  // when they are met again.
  EXPECT_EQ(app.call("import_folder", {{"libraryId", library}, {"path", media.path().string()}}), 3);
  EXPECT_EQ(app.call("import_folder", {{"libraryId", library}, {"path", media.path().string()}}), 0);

  // Rows keep the real bytes; replies show the display text.
  {
    db::Connection conn(app.db_path());
    // Sorted by bytes, 0xFE comes before 0xFF, so the expected list has the first two names the
    // other way round from the order they were written in.
    auto st = conn.prepare("SELECT path, filename FROM photos ORDER BY filename");
    std::vector<std::string> stored;
    while (st.step()) {
      EXPECT_EQ(st.get_text(0), (media.path() / st.get_text(1)).string());
      stored.push_back(st.get_text(1));
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"a\xfe.png", "a\xff.png", "plain.png"}));
  }
  // The database is new and these are its first photos, so their ids are 1, 2 and 3.
  const json photos = app.call("get_photos", {{"ids", {1, 2, 3}}});
  ASSERT_EQ(photos.size(), 3u);
  int replaced = 0;
  for (const json& p : photos) {
    const std::string name = p["filename"];
    // Both odd names turn into the same display text, so the count must reach 2. The name can't
    // tell the two photos apart any more, which is why the thumbnail is asked for by id.
    if (name == "a\uFFFD.png") ++replaced;
    EXPECT_EQ(p["path"], media.path().string() + "/" + name);
    // Each opens: the thumbnail is the photo's grey, not the placeholder.
    const std::string thumb = app.call("get_thumbnail", {{"photoId", p["id"]}, {"sizeKey", "sm"}});
    const imaging::Image img = imaging::decode_file(thumb);
    ASSERT_GT(img.pixels.size(), 0u);
    // Accepts 82 to 98 around the grey of 90 that write_png painted.
    EXPECT_NEAR(img.pixels[0], 90, 8) << name;
  }
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(app.close(), 0);
}

TEST(ImportE2e, VolumeCommands) {
  E2eApp app;
  TempDir root;
  fs::create_directories(root.path() / "a");
  const auto library = add_library(app, root.path());
  const json v1 = app.call("volume_add", {{"libraryId", library}, {"rootPath", root.path().string()}, {"label", "Main"}});
  // The second volume lies inside the first and has an empty label; both are accepted and get ids
  // of their own.
  const json v2 = app.call("volume_add", {{"libraryId", library}, {"rootPath", (root.path() / "a").string()}, {"label", ""}});
  EXPECT_NE(v1, v2);
  app.call("volume_set_default", {{"volumeId", v2}});
  Reply list = app.request("volume_list", {{"libraryId", library}});
  ASSERT_TRUE(list.ok);
  // The right side is the position of the first object's opening brace, so the default volume must
  // lead the list, with id and library_id as its first keys. If neither text were found the check
  // would still fail, as the right side would then be 0.
  EXPECT_EQ(list.raw.find(R"({"id":)" + v2.dump() + R"(,"library_id":)"), list.raw.find("[{") + 1) << list.raw;
  EXPECT_EQ(list.value[0]["is_default"], true);
  EXPECT_EQ(list.value[1]["label"], "Main");
  EXPECT_TRUE(app.call("volume_remove", {{"volumeId", v2}}).is_null());
  // The order matters: with v2 gone, v1 is the only volume left, and removing it is refused.
  const std::string last = app.call_err("volume_remove", {{"volumeId", v1}});
  EXPECT_NE(last.find("cannot remove the last volume \u2014 add another first"), std::string::npos) << last;
  EXPECT_EQ(app.call_err("volume_check", {{"volumeId", 4242}}), "Database error: Query returned no rows");
  EXPECT_EQ(app.call("library_check_online", {{"libraryId", library}}), "online");
  EXPECT_EQ(app.call("volume_backfill_ids"), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
