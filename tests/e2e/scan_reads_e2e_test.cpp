// The folder scan reads exactly the files it checked: each name is opened
// once and every reader (hash, metadata, decode) reads that descriptor, so a
// name swapped for a link to the library database right after the check
// catalogues the photo, never the database, and the host keeps its database
// locks. The program's own data folder is never imported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include <vips/vips8>

#include "db/connection.h"
#include "import/hashing.h"
#include "support/e2e.h"
#include "support/probes.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;

void write_jpeg(const fs::path& p, int shade) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  vips::VImage grey = vips::VImage::black(64, 48) + shade;
  grey.bandjoin(grey + 40).bandjoin(grey + 80).cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

std::string sha_of(const fs::path& p) {
  const std::string bytes = bytes_of(p);
  return import::sha256_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Another process's write: open, write, close. Its close is the one that
// would remove the write-ahead log if the host had lost its locks.
void write_from_elsewhere(const fs::path& db_path, int n) {
  db::Connection conn(db_path);
  db::prepare_connection(conn);
  conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'x')", "other." + std::to_string(n));
}

struct Row {
  std::string path, sha256;
  std::int64_t size = 0, width = 0, height = 0;
  bool has_phash = false;
};

std::vector<Row> photo_rows(const fs::path& db_path) {
  db::Connection conn(db_path, db::Connection::Flags::ReadOnly);
  auto st = conn.prepare("SELECT path, sha256, size_bytes, COALESCE(width, 0), COALESCE(height, 0), phash IS NOT NULL "
                         "FROM photos ORDER BY path");
  std::vector<Row> rows;
  while (st.step())
    rows.push_back({st.get_text(0), st.get_text(1), st.get_i64(2), st.get_i64(3), st.get_i64(4), st.get_i64(5) != 0});
  return rows;
}

TEST(ScanReadsE2e, ANameSwappedForTheDatabaseAfterItsCheckIsNeverRead) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard links" : "symbolic links");
    TempDir home, files;
    const fs::path folder = files.path() / "photos";
    fs::create_directories(folder);
    std::map<std::string, std::pair<std::string, std::int64_t>> originals;  // path -> sha256, size
    for (int i = 0; i < 4; ++i) {
      const fs::path p = folder / ("p" + std::to_string(i) + ".jpg");
      write_jpeg(p, 30 * i);
      originals[p.string()] = {sha_of(p), static_cast<std::int64_t>(fs::file_size(p))};
    }
    E2eOptions opts;
    opts.home = home.path();
    const fs::path db = home.path() / ".local/share/com.quorvale.glimmerdeck/glimmerdeck.db";
    constexpr int kWrites = 20;
    {
      E2eOptions swapping = opts;
      // Each photo the opener has checked becomes a link to the database
      // under its own name: a later read by name would read the database.
      swapping.env = {{"GLIMMERDECK_TEST_SWAP_OPENED", db.string()},
                      {"GLIMMERDECK_TEST_SWAP_OPENED_UNDER", folder.string()},
                      {"GLIMMERDECK_TEST_SWAP_OPENED_HARD", hard ? "1" : "0"}};
      E2eApp app(swapping);
      ASSERT_EQ(app.db_path(), db);
      app.call("settings_set", {{"key", "before"}, {"value", "1"}});
      EXPECT_EQ(app.call("import_folder", {{"libraryId", 1}, {"path", folder.string()}}), 4);
      // The swap did happen: the names now reach the database.
      for (const auto& [path, _] : originals) EXPECT_TRUE(fs::equivalent(path, db)) << path;
      for (int i = 0; i < kWrites; ++i) {
        if (i % 5 == 0) write_from_elsewhere(db, i);
        app.call("settings_set", {{"key", "after." + std::to_string(i)}, {"value", std::to_string(i)}});
      }
      EXPECT_EQ(app.close(), 0);
    }
    const std::string db_sha = sha_of(db);
    const std::vector<Row> rows = photo_rows(db);
    ASSERT_EQ(rows.size(), originals.size());
    for (const Row& r : rows) {
      ASSERT_TRUE(originals.count(r.path)) << r.path;
      EXPECT_NE(r.sha256, db_sha) << r.path;
      EXPECT_EQ(r.sha256, originals[r.path].first) << r.path;
      EXPECT_EQ(r.size, originals[r.path].second) << r.path;
      EXPECT_EQ(r.width, 64) << r.path;
      EXPECT_EQ(r.height, 48) << r.path;
      EXPECT_TRUE(r.has_phash) << r.path;
    }
    // Every write the host acknowledged is there after a restart.
    E2eApp app(opts);
    EXPECT_EQ(app.call("settings_get", {{"key", "before"}}), "1");
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(app.call("settings_get", {{"key", "after." + std::to_string(i)}}), std::to_string(i)) << i;
    EXPECT_EQ(app.call("get_stats")["total"], 4);
  }
}

TEST(ScanReadsE2e, ImportingTheHomeFolderLeavesTheDataFolderOut) {
  E2eApp app;
  const fs::path pictures = app.home() / "Trip";
  fs::create_directories(pictures);
  for (int i = 0; i < 3; ++i) write_jpeg(pictures / ("t" + std::to_string(i) + ".jpg"), 50 * i);
  ASSERT_EQ(app.call("import_folder", {{"libraryId", 1}, {"path", pictures.string()}}), 3);
  // The program's thumbnails of every size, made by the program itself.
  std::vector<std::int64_t> photo_ids;
  {
    db::Connection conn(app.db_path(), db::Connection::Flags::ReadOnly);
    auto st = conn.prepare("SELECT id FROM photos");
    while (st.step()) photo_ids.push_back(st.get_i64(0));
  }
  ASSERT_EQ(photo_ids.size(), 3u);
  for (const char* size : {"xs", "sm", "md", "lg"})
    app.call("ensure_thumbnails_batch", {{"photoIds", photo_ids}, {"sizeKey", size}});
  std::size_t own_images = 0;
  for (const auto& e : fs::recursive_directory_iterator(app.data_dir()))
    own_images += e.is_regular_file() && e.path().extension() == ".jpg";
  ASSERT_GE(own_images, 12u);

  EXPECT_EQ(app.call("import_folder", {{"libraryId", 1}, {"path", app.home().string()}}), 0);
  const std::string data = app.data_dir().string() + "/";
  for (const Row& r : photo_rows(app.db_path())) EXPECT_FALSE(r.path.starts_with(data)) << r.path;
  EXPECT_EQ(app.call("get_stats")["total"], 3);
}

TEST(ScanReadsE2e, RootsInTheDataFolderOrAtTheDatabaseAreRefused) {
  E2eApp app;
  const fs::path data = app.data_dir(), db = app.db_path();
  const fs::path thumbs = data / "thumbnails";
  const fs::path link = app.home() / "data-link";
  fs::create_symlink(data, link);
  const std::string is_data = "Invalid input: " + data.string() + " is the program's data folder";
  const std::string in_data = "Invalid input: " + thumbs.string() + " is inside the program's data folder";
  const std::string is_db = "Invalid input: the folder names the library database";
  struct Case {
    const char* cmd;
    nlohmann::json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"import_folder", {{"libraryId", 1}, {"path", data}}, is_data},
      {"import_folder", {{"libraryId", 1}, {"path", thumbs}}, in_data},
      {"import_folder", {{"libraryId", 1}, {"path", link}},
       "Invalid input: " + link.string() + " is the program's data folder"},
      {"import_folder", {{"libraryId", 1}, {"path", db}}, is_db},
      {"add_watch_folder", {{"libraryId", 1}, {"path", data}}, is_data},
      {"add_watch_folder", {{"libraryId", 1}, {"path", thumbs}}, in_data},
      {"import_google_takeout", {{"libraryId", 1}, {"takeoutPath", data}}, is_data},
      {"create_library", {{"name", "own"}, {"rootPath", data}}, is_data},
      {"create_library", {{"name", "db"}, {"rootPath", db}}, is_db},
      {"library_set_mount_root", {{"libraryId", 1}, {"newRoot", data}}, is_data},
      {"library_set_mount_root", {{"libraryId", 1}, {"newRoot", db}}, is_db},
      {"volume_add", {{"libraryId", 1}, {"rootPath", db.string() + "-wal"}, {"label", "x"}}, is_db},
  };
  for (const Case& c : cases) EXPECT_EQ(app.call_err(c.cmd, c.args), c.error) << c.cmd << " " << c.args.dump();
  EXPECT_EQ(app.call("list_watch_folders").size(), 0u);
  EXPECT_EQ(app.call("list_libraries").size(), 1u);
}

}  // namespace
}  // namespace glimmerdeck::testkit
