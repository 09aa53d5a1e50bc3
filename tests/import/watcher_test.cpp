// The watch-folder thread on real inotify: bursts, root ownership, new
// sub-folders with their files, and a copy that stalls half-way.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/logging.h"
#include "import/hashing.h"
#include "import/watcher.h"
#include "metadata/exif_fixture.h"
#include "support/temp_home.h"

namespace glimmerdeck::import {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testfx;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WatchPaths, RootOwnsPathsComponentByComponent) {
  struct Case {
    const char* root;
    const char* path;
    bool owns;
  };
  for (auto c : {Case{"/a/b", "/a/b/x.jpg", true}, Case{"/a/b", "/a/bc/x.jpg", false},
                 Case{"/a/b/", "/a/b/c/x.jpg", true}, Case{"/a/b", "/a/x.jpg", false}, Case{"/a/b", "/a/b", true},
                 Case{"/a/b/c", "/a/b", false}}) {
    EXPECT_EQ(path_within(c.root, c.path), c.owns) << c.root << " " << c.path;
  }
}

class Watcher : public ::testing::Test {
 protected:
  testkit::TempHome home;
  testkit::TempDir dir;
  fs::path log = dir.path() / "w.log";
  db::DbHandle db = db::open_database(dir.path() / "lib.db");
  fs::path root = dir.path() / "watched";
  std::int64_t lib_a = 0, lib_b = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::int64_t, fs::path>> scans;
  bool ready = false;
  std::optional<std::jthread> thread;

  void SetUp() override {
    core::init_logging(log);
    fs::create_directories(root);
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('a', 'A', '/a')");
    lib_a = conn->last_insert_rowid();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('b', 'B', '/b')");
    lib_b = conn->last_insert_rowid();
  }
  void TearDown() override { thread.reset(); }

  void add_root(std::int64_t lib, const fs::path& p, int enabled = 1) {
    db->lock()->execute("INSERT INTO watch_folders (library_id, path, enabled) VALUES (?1, ?2, ?3)", lib, p.string(),
                        enabled);
  }
  // Starts the thread; `record` replaces the scan with a recorder.
  void start(bool record, std::chrono::milliseconds quiet = 100ms) {
    WatcherOptions o;
    o.quiet = quiet;
    if (record) {
      o.scan = [this](std::int64_t lib, const fs::path& folder, const ScanHooks&) {
        std::lock_guard l(mutex);
        scans.emplace_back(lib, folder);
        changed.notify_all();
        return std::uint64_t{0};
      };
    }
    o.on_ready = [this] {
      std::lock_guard l(mutex);
      ready = true;
      changed.notify_all();
    };
    thread.emplace([this, o](std::stop_token stop) { watch_folders_thread(stop, nullptr, db, o); });
    std::unique_lock l(mutex);
    ASSERT_TRUE(changed.wait_for(l, 5s, [&] { return ready; }));
  }
  std::vector<std::pair<std::int64_t, fs::path>> wait_scans(std::size_t n) {
    std::unique_lock l(mutex);
    changed.wait_for(l, 10s, [&] { return scans.size() >= n; });
    return scans;
  }
  std::int64_t photos() { return db->lock()->query_i64("SELECT COUNT(*) FROM photos"); }
};

TEST_F(Watcher, BurstScansEachFolderOnceUnderTheFirstOwningRoot) {
  fs::create_directories(root / "inner");
  fs::create_directories(dir.path() / "watchedX");
  add_root(lib_a, root);
  add_root(lib_b, root / "inner");  // listed later: lib A owns it
  add_root(lib_b, dir.path() / "watchedX", 0);
  add_root(lib_b, dir.path() / "missing");
  // A quiet window far longer than writing five small files takes, even on a
  // loaded machine: the writes below are one burst.
  start(true, 600ms);

  for (const char* name : {"a.jpg", "b.JPG", "notes.txt"}) std::ofstream(root / name) << "x";
  std::ofstream(root / "inner" / "c.png") << "x";
  std::ofstream(dir.path() / "watchedX" / "d.jpg") << "x";  // disabled: not watched
  auto got = wait_scans(2);
  std::this_thread::sleep_for(700ms);  // a second burst would have been scanned by now
  got = wait_scans(2);
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::int64_t, fs::path>> want = {{lib_a, root}, {lib_a, root / "inner"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  const std::string text = read_file(log);
  EXPECT_NE(text.find("[glimmerdeck_lib::importer::watcher] [info] watcher: debounced burst \xE2\x86\x92 scanning 2 parent dir(s)"),
            std::string::npos)
      << text;
  const std::string warn = "[warning] Failed to watch " + (dir.path() / "missing").string() + ": ";
  EXPECT_NE(text.find(warn), std::string::npos) << text;
  EXPECT_EQ(text.find(warn), text.rfind(warn));
}

TEST_F(Watcher, FolderMovedInIsWatchedAndItsFilesScannedOnceTheyStandStill) {
  add_root(lib_a, root);
  start(true);
  // A card copied elsewhere and moved in whole: no create event for its files.
  fs::path staging = dir.path() / "staging";
  fs::create_directories(staging / "DCIM");
  std::ofstream(staging / "DCIM" / "IMG_1.jpg") << "x";
  fs::rename(staging, root / "card");
  auto got = wait_scans(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(lib_a, root / "card" / "DCIM"));

  // The new folder has its own watch now.
  std::ofstream(root / "card" / "DCIM" / "IMG_2.jpg") << "y";
  got = wait_scans(got.size() + 1);
  EXPECT_EQ(got.back(), std::make_pair(lib_a, root / "card" / "DCIM"));
}

TEST_F(Watcher, StalledCopyIsImportedOnceWhole) {
  add_root(lib_a, root);
  start(false);
  const Bytes jpeg = jpeg_with_exif(64, 48, canon_tiff());
  const fs::path target = root / "slow.jpg";
  {
    std::ofstream out(target, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size() / 2));
    out.flush();
    // Longer than the quiet window: a burst ends while the file is open.
    std::this_thread::sleep_for(350ms);
    out.write(reinterpret_cast<const char*>(jpeg.data() + jpeg.size() / 2),
              static_cast<std::streamsize>(jpeg.size() - jpeg.size() / 2));
  }
  for (int i = 0; i < 60 && photos() == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);
  auto conn = db->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos"), 1);
  EXPECT_EQ(conn->query_i64("SELECT size_bytes FROM photos"), static_cast<std::int64_t>(jpeg.size()));
  EXPECT_EQ(conn->query_opt_text("SELECT sha256 FROM photos"), sha256_file(target));
}

}  // namespace
}  // namespace glimmerdeck::import
