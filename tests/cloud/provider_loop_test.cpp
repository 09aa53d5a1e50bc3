// The sync loop with the real providers against the fake cloud, and the
// loop's fake clock and sleeper: the picker's paced polls and a 429 pause
// take no real time.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/sync_loop.h"
#include "cloud/sources.h"
#include "cloud/token_store.h"
#include "support/fake_cloud.h"
#include "support/temp_home.h"

namespace glimmerdeck::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is not there reads as an empty string, so a missing download fails the comparison
// with its expected bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ProviderLoop : public ::testing::Test {
 protected:
  // Declared before the database handle and so destroyed after it: the folder outlives the
  // fixture's use of the database in it.
  testkit::TempDir home;
  testkit::FakeCloud cloud;
  db::DbHandle db;
  AppState state;
  core::NullEventSink events;
  // Only the fake sleep in run moves this time forward.
  SystemTime clock = SystemTime(std::chrono::seconds(1'700'000'000));
  std::vector<std::chrono::milliseconds> sleeps;
  std::int64_t library = 0;

  // Points the environment at this fixture's own folder, cloud and browser script, then opens a
  // database with one library and shares that handle with the application state.
  void SetUp() override {
    ::setenv("GLIMMERDECK_DISABLE_KEYRING", "1", 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("GLIMMERDECK_CLOUD_ORIGIN", cloud.origin().c_str(), 1);
    ::setenv("BROWSER", testkit::write_fake_browser(home.path()).c_str(), 1);
    db = db::open_database(home.path() / "lib.db");
    {
      auto conn = db->lock();
      conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', '/p')");
      library = conn->last_insert_rowid();
    }
    state.db = db;
    state.thumbs_root = home.path() / "thumbs";
  }
  void TearDown() override {
    ::unsetenv("GLIMMERDECK_CLOUD_ORIGIN");
    ::unsetenv("BROWSER");
  }
  // The source has to be created first, because the token file's path is built from its uuid. The
  // file's stream closes at the end of its statement, so the token is on disk when this returns.
  std::int64_t source_of(const std::string& provider) {
    const std::int64_t s = create_source(state, library, provider, "S");
    save_provider_credentials(state, provider, "cid", std::nullopt);
    std::ofstream(cloud::auth_fallback_path(load_source(db, s).uuid))
        << R"({"access_token":"tok","refresh_token":"r","expires_at":0})";
    return s;
  }
  // Set by a test whose loop waits on the fake browser (another process):
  // each fake sleep first waits, in real time, for the page to be picked.
  bool wait_for_browser = false;
  void run(std::int64_t source) {
    // Starts from the default environment and replaces just the clock, the sleep and the import;
    // everything else runs as set up there.
    SyncEnv env = default_sync_env(events, state.thumbs_root, db, library);
    env.now = [this] { return clock; };
    env.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      // Time has to advance by the amount slept, or a wait measured on this clock would never be
      // over.
      clock += d;
      if (wait_for_browser && !cloud.wait_picked(60s)) {
        ADD_FAILURE() << "the fake browser never opened the picker page";
        // Turned off after the first timeout, so the failure is reported once and later sleeps do
        // not each wait another minute.
        wait_for_browser = false;
      }
    };
    // Imports nothing, so the tests look at the downloaded files in the source's folder.
    env.import = [](const fs::path&, const std::vector<fs::path>&) {};
    source_sync_task(env, db, library, source, std::make_shared<std::atomic<bool>>(false));
  }
  fs::path folder(std::int64_t source) { return home.path() / "_imports" / load_source(db, source).uuid; }
};

TEST_F(ProviderLoop, PickerOpensItsPageOnceAndPollsEveryFiveSeconds) {
  cloud.add_file({"m1", "IMG.jpg", "", "picked bytes", 0});
  cloud.add_file({"m2", "photo.jpg", "", "second", 0});
  const std::int64_t s = source_of("google_picker");
  wait_for_browser = true;
  run(s);
  int pages = 0, polls = 0;
  for (const auto& r : cloud.requests()) {
    if (r.path.rfind("/pick/", 0) == 0) ++pages;
    if (r.path.rfind("/v1/sessions/", 0) == 0) ++polls;
  }
  EXPECT_EQ(pages, 1);
  EXPECT_GE(polls, 1);
  // Between two polls the loop waited 5 s, in slices.
  std::chrono::milliseconds waited{0};
  for (auto d : sleeps) waited += d;
  // The sum is exact: one poll means 5 s slept, two mean 10 s. A poll without its wait, or any
  // extra sleep, breaks it.
  EXPECT_EQ(waited, 5s * polls);
  EXPECT_EQ(read_file(folder(s) / "IMG.jpg"), "picked bytes");
  EXPECT_EQ(read_file(folder(s) / "photo.jpg"), "second");
  // A picker source ends its sync with no delta cursor stored.
  EXPECT_FALSE(db->lock()->query_opt_text("SELECT delta_cursor FROM sources WHERE id = ?1", s));
}

TEST_F(ProviderLoop, DropboxRateLimitPausesThenTheFileArrives) {
  cloud.add_file({"id:1", "a.jpg", "Trips", "dropbox bytes", 0});
  cloud.throttle_downloads(1);
  const std::int64_t s = source_of("dropbox");
  run(s);
  std::chrono::milliseconds waited{0};
  for (auto d : sleeps) {
    // The pause is slept in slices of at most 2 s; the total of about 30 s is checked below.
    EXPECT_LE(d, 2s);
    waited += d;
  }
  EXPECT_GE(waited, 29s);
  EXPECT_LE(waited, 31s);
  EXPECT_EQ(read_file(folder(s) / "a.jpg"), "dropbox bytes");
  auto conn = db->lock();
  // The rate limit is not charged to the file as a failed attempt, and the count of 429s in a row
  // is back at zero once the download has gone through.
  EXPECT_EQ(conn->query_i64("SELECT attempts FROM download_queue"), 0);
  EXPECT_EQ(conn->query_i64("SELECT consecutive_429s FROM rate_limit_state"), 0);
  // The album is stored under its lower-case path, though the file was added in "Trips".
  EXPECT_EQ(conn->query_opt_text("SELECT remote_id FROM source_albums"), "/trips");
}

}  // namespace
}  // namespace glimmerdeck::cloud
