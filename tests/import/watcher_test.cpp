// The watch-folder thread on real inotify: bursts, root ownership, new
// sub-folders with their files, and a copy that stalls half-way.
#include <gtest/gtest.h>

#include <algorithm>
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

  core::NullEventSink events;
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
  // Starts the thread. Every scan is recorded once it has ended; with
  // `record` it is only recorded, else the real scan runs first.
  void start(bool record, std::chrono::milliseconds quiet = 100ms) {
    WatcherOptions o;
    o.quiet = quiet;
    o.scan = [this, record](std::int64_t lib, const fs::path& folder, const ScanHooks& hooks) {
      const std::uint64_t found = record ? 0 : scan_folder(events, db, lib, folder, hooks);
      std::lock_guard l(mutex);
      scans.emplace_back(lib, folder);
      changed.notify_all();
      return found;
    };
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
  // Waits until `folder` has been scanned; answers every scan so far.
  std::vector<std::pair<std::int64_t, fs::path>> wait_scan_of(const fs::path& folder) {
    std::unique_lock l(mutex);
    EXPECT_TRUE(changed.wait_for(l, 10s, [&] {
      return std::any_of(scans.begin(), scans.end(), [&](const auto& s) { return s.second == folder; });
    })) << folder << " was never scanned";
    return scans;
  }
  std::int64_t photos() { return db->lock()->query_i64("SELECT COUNT(*) FROM photos"); }
};

TEST_F(Watcher, BurstScansEachFolderOnceUnderTheFirstOwningRoot) {
  fs::create_directories(root / "inner");
  fs::create_directories(root / "later");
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
  wait_scans(2);
  // A file written after the burst, in a folder of its own: the watcher
  // reads its notifications in order, so by the time it has scanned that
  // folder, whatever the burst's notifications still held has been scanned
  // too (in an earlier pass, or before it in the same one).
  std::ofstream(root / "later" / "e.jpg") << "x";
  const auto got = wait_scan_of(root / "later");
  ASSERT_GE(got.size(), 2u);
  std::vector<std::pair<std::int64_t, fs::path>> burst(got.begin(), got.begin() + 2);
  std::sort(burst.begin(), burst.end());
  std::vector<std::pair<std::int64_t, fs::path>> want = {{lib_a, root}, {lib_a, root / "inner"}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(burst, want);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), std::make_pair(lib_a, root / "later"));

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

// The list changed while running: a folder added is watched and one removed
// released by the time the change has been announced.
TEST_F(Watcher, FoldersAddedOrRemovedWhileRunningAreWatchedOrReleased) {
  const fs::path later = dir.path() / "later";
  fs::create_directories(later);
  add_root(lib_a, root);
  start(true);
  add_root(lib_b, later);
  ASSERT_TRUE(reload_watch_folders(30s));
  std::ofstream(later / "a.jpg") << "x";
  auto got = wait_scan_of(later);
  EXPECT_EQ(got.back(), std::make_pair(lib_b, later));

  db->lock()->execute("DELETE FROM watch_folders WHERE library_id = ?1", lib_b);
  ASSERT_TRUE(reload_watch_folders(30s));
  const std::size_t before = got.size();
  // Notifications come in order: had the released folder still been
  // watched, its file would be scanned in the burst of the file after it,
  // which has ended once a later burst is scanned.
  std::ofstream(later / "b.jpg") << "x";
  std::ofstream(root / "c.jpg") << "x";
  got = wait_scans(before + 1);
  std::ofstream(root / "d.jpg") << "x";
  got = wait_scans(got.size() + 1);
  ASSERT_GE(got.size(), before + 2);
  for (std::size_t i = before; i < got.size(); ++i) EXPECT_EQ(got[i], std::make_pair(lib_a, root));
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
    // A burst ends while the file is still open: its scan leaves it out.
    ASSERT_EQ(wait_scans(1).size(), 1u);
    EXPECT_EQ(photos(), 0);
    out.write(reinterpret_cast<const char*>(jpeg.data() + jpeg.size() / 2),
              static_cast<std::streamsize>(jpeg.size() - jpeg.size() / 2));
  }
  // Closed: a later burst takes it, whole (the next one, unless that ended
  // between the last write and the close).
  for (std::size_t n = 2; n <= 3 && photos() == 0; ++n) wait_scans(n);
  auto conn = db->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos"), 1);
  EXPECT_EQ(conn->query_i64("SELECT size_bytes FROM photos"), static_cast<std::int64_t>(jpeg.size()));
  EXPECT_EQ(conn->query_opt_text("SELECT sha256 FROM photos"), sha256_file(target));
}

}  // namespace
}  // namespace glimmerdeck::import
