// A large scan: write chunks of 500, the exact progress sequence, the
// throttle and battery pauses, and a failing chunk that keeps earlier ones.
#include <gtest/gtest.h>

#include <mutex>

#include "core/error.h"
#include "import/scanner.h"
#include "metadata/exif_fixture.h"
#include "support/temp_home.h"
#include "support/scan_hooks.h"

namespace glimmerdeck::import {
namespace {

namespace fs = std::filesystem;
using namespace testfx;

// Keeps payloads in the order emit is called. The lock lets emit run on several threads at once,
// but the tests read events without it, so they must wait until scan_folder has returned.
class Sink final : public core::EventSink {
 public:
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.push_back(payload);
  }
  std::vector<Json> events;

 private:
  std::mutex mutex_;
};

// The image folder is built once and shared by the suite's tests, while each test gets its own
// database. A test must therefore leave the files as it found them.
class BigScan : public ::testing::Test {
 protected:
  static inline std::unique_ptr<testkit::TempDir> files;
  // Two full chunks of 500 and a remainder of 201. Being one past 1200, it also keeps the last
  // indexing event (1200) apart from the total.
  static constexpr int kFiles = 1201;
  static void SetUpTestSuite() {
    files = std::make_unique<testkit::TempDir>();
    save_image(make_image(4, 4), files->path() / "seed.png");
    const Bytes png = read_bytes(files->path() / "seed.png");
    // Encoding happens once and the bytes are then copied under each name. The seed has to go, or
    // the scan would find 1202 files.
    fs::remove(files->path() / "seed.png");
    for (int i = 0; i < kFiles; ++i) write_bytes(files->path() / ("f" + std::to_string(i) + ".png"), png);
  }
  static void TearDownTestSuite() { files.reset(); }

  // Declared before db, whose initializer needs the path. Destruction runs in reverse, so the
  // handle is released before the directory.
  testkit::TempDir dir;
  db::DbHandle db = db::open_database(dir.path() / "lib.db");
  std::int64_t library = 0;
  void SetUp() override {
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', ?1)", files->path().string());
    library = conn->last_insert_rowid();
  }
};

TEST_F(BigScan, ChunksEventsThrottleAndBattery) {
  Sink sink;
  std::atomic<int> throttles{0}, battery_asks{0};
  std::vector<std::chrono::milliseconds> sleeps;
  std::mutex sleeps_mutex;
  ScanHooks hooks;
  hooks.throttle = [&] { ++throttles; };
  hooks.pause_on_battery = [] { return true; };
  // On battery for the first two questions, then on mains.
  hooks.on_battery = [&]() -> std::optional<bool> { return ++battery_asks <= 2; };
  hooks.sleep = [&](std::chrono::milliseconds d) {
    std::lock_guard lock(sleeps_mutex);
    sleeps.push_back(d);
  };
  EXPECT_EQ(scan_folder(sink, db, library, files->path(), hooks), static_cast<std::uint64_t>(kFiles));
  // 1201 / 25 is 48 in integer division: one call per 25 files, and none for the odd last file.
  EXPECT_EQ(throttles.load(), kFiles / 25);
  // Two answers of "on battery" give two pauses of 2 s. The hook records the pause and returns at
  // once, so the test doesn't wait.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(2)));

  std::vector<Json> indexing, writing;
  for (const auto& e : sink.events) {
    if (e["phase"] == "indexing") indexing.push_back(e);
    if (e["phase"] == "writing") writing.push_back(e);
  }
  ASSERT_EQ(indexing.size(), static_cast<std::size_t>(kFiles / 50));
  // The set checks that the 24 counts are distinct and run from 50 to 1200, without demanding that
  // they arrive in rising order.
  std::set<std::int64_t> seen;
  for (const auto& e : indexing) {
    EXPECT_EQ(e["total"], kFiles);
    seen.insert(e["processed"].get<std::int64_t>());
  }
  EXPECT_EQ(*seen.begin(), 50);
  EXPECT_EQ(*seen.rbegin(), 1200);
  EXPECT_EQ(seen.size(), indexing.size());
  ASSERT_EQ(writing.size(), 3u);
  EXPECT_EQ(writing[0]["processed"], 500);
  EXPECT_EQ(writing[1]["processed"], 1000);
  EXPECT_EQ(writing[2]["processed"], 1201);
  EXPECT_EQ(writing[2]["total"], 1201);
  EXPECT_EQ(writing[2]["current_path"], "");
  EXPECT_EQ(sink.events.front()["phase"], "scanning");
  EXPECT_EQ(sink.events.back()["phase"], "done");
  EXPECT_EQ(sink.events.back()["processed"], 1201);
  EXPECT_EQ(sink.events.back()["finished"], true);
  // Phases never interleave out of order: writing comes after every indexing event.
  std::size_t first_write = 0, last_index = 0;
  for (std::size_t i = 0; i < sink.events.size(); ++i) {
    if (sink.events[i]["phase"] == "indexing") last_index = i;
    // Zero can stand for "not found yet" because event 0 is the scanning event, as checked above.
    if (sink.events[i]["phase"] == "writing" && !first_write) first_write = i;
  }
  EXPECT_LT(last_index, first_write);
}

TEST_F(BigScan, FailingThirdChunkKeepsTheFirstTwo) {
  {
    auto conn = db->lock();
    // In a fresh database the photo ids start at 1, so ids above 1000 belong to the third chunk
    // and its first exif insert aborts.
    conn->execute_batch(
        "CREATE TRIGGER refuse_exif BEFORE INSERT ON exif WHEN NEW.photo_id > 1000 "
        "BEGIN SELECT RAISE(ABORT, 'exif refused'); END;");
  }
  Sink sink;
  ScanHooks quiet = testkit::quiet_scan_hooks();
  try {
    scan_folder(sink, db, library, files->path(), quiet);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Db);
    EXPECT_NE(e.printed().find("exif refused"), std::string::npos);
  }
  auto conn = db->lock();
  // Exactly 1000 photos shows that the third chunk's photo rows went away together with its
  // refused exif row.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos"), 1000);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM exif"), 1000);
  EXPECT_FALSE(conn->in_transaction());
  for (const auto& e : sink.events) EXPECT_NE(e["phase"], "done");
}

}  // namespace
}  // namespace glimmerdeck::import
