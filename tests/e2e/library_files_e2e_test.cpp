// The library's own files reached under other names (hard links in scanned
// folders, a root that links to the database) are never opened nor
// catalogued, so the host keeps its database locks: writes it acknowledged
// while another process wrote too are all there after a restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vips/vips8>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/probes.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;

void write_jpeg(const fs::path& p, int shade) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  vips::VImage grey = vips::VImage::black(64, 48) + shade;
  grey.bandjoin(grey).bandjoin(grey).cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

std::int64_t photos_named(const fs::path& db_path, const std::string& like) {
  db::Connection conn(db_path, db::Connection::Flags::ReadOnly);
  return conn.query_i64("SELECT COUNT(*) FROM photos WHERE path LIKE ?1", like);
}

// Another process's write: open, write, close. Its close is the one that
// would remove the write-ahead log if the host had lost its locks.
void write_from_elsewhere(const fs::path& db_path, int n) {
  db::Connection conn(db_path);
  db::prepare_connection(conn);
  conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'x')", "other." + std::to_string(n));
}

TEST(LibraryFilesE2e, LinksToTheDatabaseAreNeverCataloguedAndAcknowledgedWritesSurvive) {
  TempDir home, files;
  E2eOptions opts;
  opts.home = home.path();
  const fs::path folder = files.path() / "f", watched = files.path() / "w";
  fs::create_directories(folder);
  fs::create_directories(watched);
  {
    E2eApp app(opts);
    app.call("add_watch_folder", {{"libraryId", 1}, {"path", watched.string()}});
    app.close();
  }

  constexpr int kWrites = 40;
  {
    E2eApp app(opts);
    const fs::path db = app.db_path();
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    write_jpeg(folder / "real.jpg", 90);
    ASSERT_EQ(::link(db.c_str(), (folder / "x.jpg").c_str()), 0);
    EXPECT_EQ(app.call("import_folder", {{"libraryId", 1}, {"path", folder.string()}}), 1);

    // The watcher scans its folder once files appear there.
    ASSERT_EQ(::link(db.c_str(), (watched / "z.jpg").c_str()), 0);
    write_jpeg(files.path() / "seen.jpg", 40);
    fs::rename(files.path() / "seen.jpg", watched / "seen.jpg");
    EXPECT_TRUE(wait_for([&] { return photos_named(db, "%/seen.jpg") == 1; }, std::chrono::seconds(60)));

    // Roots that are the database through a link are refused outright.
    fs::create_symlink(db, files.path() / "takeout");
    fs::create_symlink(db, files.path() / "root.jpg");
    EXPECT_EQ(app.call_err("import_google_takeout", {{"libraryId", 1}, {"takeoutPath", files.path() / "takeout"}}),
              "Invalid input: the folder names the library database");
    EXPECT_EQ(app.call_err("import_folder", {{"libraryId", 1}, {"path", files.path() / "root.jpg"}}),
              "Invalid input: the folder names the library database");

    EXPECT_EQ(photos_named(db, "%/x.jpg") + photos_named(db, "%/z.jpg"), 0);
    EXPECT_EQ(app.call("get_stats")["total"], 2);

    for (int i = 0; i < kWrites; ++i) {
      if (i % 10 == 0) write_from_elsewhere(db, i);
      app.call("settings_set", {{"key", "t." + std::to_string(i)}, {"value", std::to_string(i)}});
    }
    write_from_elsewhere(db, kWrites);
    app.call("settings_set", {{"key", "t.last"}, {"value", "1"}});
    app.close();
  }
  E2eApp app(opts);
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(app.call("settings_get", {{"key", "t." + std::to_string(i)}}), std::to_string(i)) << i;
  }
  EXPECT_EQ(app.call("settings_get", {{"key", "t.last"}}), "1");
  EXPECT_EQ(app.call("get_stats")["total"], 2);
}

}  // namespace
}  // namespace glimmerdeck::testkit
