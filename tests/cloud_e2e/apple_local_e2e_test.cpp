// A whole-program sync run through the apple_local stand-in, with queue rows
// written by SQL: no network. The run downloads, imports and links.
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using namespace testkit;

// Runs one sync from start to finish with local files in place of a cloud. A small helper draws
// flat JPEGs in different shades; the test then starts the program, sets up a source through its
// commands and adds assets and queue entries over its own database connection. After the idle
// event it compares the import folder, the photo links and the counts with what was queued. Last
// it deletes the source and checks that a new one, never authenticated, stops with an error.
void write_jpeg(const fs::path& p, int shade) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  // Adding the shade turns the pixels into floats, so they are cast back to bytes before the save.
  vips::VImage img = vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)) + shade;
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

TEST(AppleLocalSync, DownloadsImportsLinksAndDeletes) {
  TempDir originals;
  fs::create_directories(originals.path() / "lib" / "a");
  fs::create_directories(originals.path() / "lib" / "b");
  write_jpeg(originals.path() / "lib" / "a" / "IMG_1.jpg", 10);
  write_jpeg(originals.path() / "lib" / "b" / "IMG_1.jpg", 200);  // the same name, other content
  write_jpeg(originals.path() / "lib" / "c.jpg", 90);

  E2eApp app;
  const fs::path thumbs = app.call("get_thumbs_root").get<std::string>();
  db::Connection conn(app.db_path());
  db::prepare_connection(conn);
  const std::int64_t library = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
  const std::int64_t source =
      app.call("create_source", {{"libraryId", library}, {"provider", "apple_local"}, {"displayName", "Mac"}});
  app.call("save_provider_credentials",
           {{"provider", "apple_local"}, {"clientId", "-"}, {"redirectUri", (originals.path() / "lib").string()}});
  EXPECT_TRUE(app.call("authenticate_source", {{"sourceId", source}}).is_null());

  // Three queued files: two with one name, and one whose remote name tries to leave the folder.
  struct Row {
    std::string remote, name;
  } rows[] = {{(originals.path() / "lib" / "a" / "IMG_1.jpg").string(), "IMG_1.jpg"},
              {(originals.path() / "lib" / "b" / "IMG_1.jpg").string(), "IMG_1.jpg"},
              {(originals.path() / "lib" / "c.jpg").string(), "../../c.jpg"}};
  for (const auto& r : rows) {
    conn.execute("INSERT INTO source_assets (source_id, remote_id, filename, size_bytes) VALUES (?1, ?2, ?3, ?4)",
                 source, r.remote, r.name, static_cast<std::int64_t>(fs::file_size(r.remote)));
    // The row id has to be read before another insert on this connection; as an argument it is
    // evaluated while it still names the asset just added.
    conn.execute("INSERT INTO download_queue (source_asset_id) VALUES (?1)", conn.last_insert_rowid());
  }

  EXPECT_TRUE(app.call("start_sync", {{"libraryId", library}, {"sourceId", source}}).is_null());
  app.wait_event_where("cloud-source-progress", [&](const nlohmann::json& p) { return p["state"] == "idle"; }, 60s);
  std::vector<std::string> states;
  for (const auto& e : app.events("cloud-source-progress")) states.push_back(e.payload["state"]);
  // One downloading event per queued file, between a single listing and the closing idle.
  EXPECT_EQ(states, (std::vector<std::string>{"listing", "downloading", "downloading", "downloading", "idle"}));

  const std::string uuid = conn.query_opt_text("SELECT uuid FROM sources WHERE id = ?1", source).value();
  const fs::path folder = thumbs.parent_path() / "_imports" / uuid;
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(folder)) names.insert(f.path().filename().string());
  // Slashes become underscores, so ../../c.jpg turns into .._.._c.jpg and stays one file name. It
  // gets (3) although no other file shares its name: the number follows the place of the asset
  // among the three rows, not a count of equal names.
  EXPECT_EQ(names, (std::set<std::string>{"IMG_1.jpg", "IMG_1 (2).jpg", ".._.._c (3).jpg"}));
  // Two steps up from the import folder is the parent of the thumbnail root, so this is where
  // ../../c.jpg would land if the name were used as it stands.
  EXPECT_FALSE(fs::exists(thumbs.parent_path() / "c.jpg"));
  // Each asset links to the photo made from its own file.
  auto st = conn.prepare(
      "SELECT sa.id, p.path, p.size_bytes FROM source_assets sa JOIN photos p ON p.id = sa.photo_id ORDER BY sa.id");
  int linked = 0;
  while (st.step()) {
    ++linked;
    EXPECT_EQ(fs::path(st.get_text(1)).parent_path(), folder);
    // Asset ids count from 1 in the new database, so asset 1 belongs to rows[0]. An asset without
    // a photo drops out of the join, which the count after the loop catches.
    EXPECT_EQ(st.get_i64(2), static_cast<std::int64_t>(fs::file_size(rows[st.get_i64(0) - 1].remote)));
  }
  EXPECT_EQ(linked, 3);
  nlohmann::json listed = app.call("list_sources", {{"libraryId", library}})[0];
  EXPECT_EQ(listed["downloaded_count"], 3);
  EXPECT_EQ(listed["queued_count"], 0);
  EXPECT_TRUE(listed["last_error"].is_null());

  // Deleting the source removes its rows and its token, and keeps the photos.
  app.call("delete_source", {{"sourceId", source}});
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM source_assets"), 0);
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM photos"), 3);
  const std::int64_t again =
      app.call("create_source", {{"libraryId", library}, {"provider", "apple_local"}, {"displayName", "M2"}});
  (void)again;
  // A fresh run of a source without a token ends at once with the message.
  app.call("start_sync", {{"libraryId", library}, {"sourceId", again}});
  app.wait_event_where("cloud-source-progress",
                       [&](const nlohmann::json& p) { return p["source_id"] == again && p["state"] == "error"; }, 30s);
  EXPECT_EQ(conn.query_opt_text("SELECT last_error FROM sources WHERE id = ?1", again),
            "Other: no credentials — connect this source first");
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck
