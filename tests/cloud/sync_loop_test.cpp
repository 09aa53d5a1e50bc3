// The per-source sync loop with a scripted provider, a fake clock that only
// the fake sleeper moves, and a recording event sink: no real waits.
#include <fstream>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/sync_loop.h"
#include "cloud/sources.h"
#include "core/error.h"
#include "cloud/token_store.h"
#include "support/temp_home.h"

namespace glimmerdeck::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RecordingSink final : core::EventSink {
  std::mutex m;
  std::vector<nlohmann::ordered_json> events;
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard g(m);
    if (name == kCloudProgressEvent) events.push_back(payload);
  }
  std::vector<std::string> states() {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["state"]);
    return out;
  }
};

// A provider whose every operation is a replaceable function.
struct ScriptedProvider final : CloudProvider {
  std::function<AuthState(const AuthState&)> on_refresh;
  std::function<std::vector<RemoteAlbum>()> on_albums = [] { return std::vector<RemoteAlbum>{}; };
  std::function<ChangePage(const std::optional<std::string>&)> on_changes;
  std::function<DownloadResult(const std::string&, const std::optional<std::string>&, const fs::path&, std::uint64_t)>
      on_download;
  std::string id() const override { return "dropbox"; }
  AuthState authorize(const AppCredentials&) override { throw AppError::other("no"); }
  AuthState refresh(const AppCredentials&, const AuthState& a) override {
    if (!on_refresh) throw AppError::other("dropbox: no refresh token");
    return on_refresh(a);
  }
  std::vector<RemoteAlbum> list_remote_albums(const AuthState&) override { return on_albums(); }
  ChangePage list_changes(const AuthState&, const std::optional<std::string>& c, const SyncFilters&) override {
    return on_changes(c);
  }
  DownloadResult download(const AuthState& a, const std::string& id, const std::optional<std::string>& p,
                          const fs::path& dest, std::uint64_t from) override {
    if (token_seen) *token_seen = a.access_token;
    return on_download(id, p, dest, from);
  }
  std::string* token_seen = nullptr;  // outlives the provider, which the run owns
};

RemoteItem item(const std::string& id, const std::string& name, std::int64_t size = 4) {
  RemoteItem it;
  it.remote_id = id;
  it.filename = name;
  it.size_bytes = size;
  return it;
}

DownloadResult write_file(const fs::path& dest, const std::string& bytes) {
  std::ofstream(dest, std::ios::binary) << bytes;
  return DownloadResult{bytes.size(), true, false};
}

class SyncLoop : public ::testing::Test {
 protected:
  testkit::TempDir home;
  db::DbHandle db;
  std::int64_t library = 0, source = 0;
  int databases = 0;
  std::string uuid;
  AppState state;
  RecordingSink sink;
  SystemTime clock = SystemTime(std::chrono::seconds(1'700'000'000));
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> on_sleep;
  std::vector<std::size_t> imports;  // files handed over at each import
  ScriptedProvider* provider = nullptr;
  std::unique_ptr<ScriptedProvider> owned = std::make_unique<ScriptedProvider>();
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  void SetUp() override {
    ::setenv("GLIMMERDECK_DISABLE_KEYRING", "1", 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    // A fresh library database for every set-up (tests that run several cases call it again).
    db = db::open_database(home.path() / ("lib" + std::to_string(++databases) + ".db"));
    {
      auto conn = db->lock();
      conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', '/p')");
      library = conn->last_insert_rowid();
    }
    state.db = db;
    state.thumbs_root = home.path() / "thumbs";
    source = create_source(state, library, "dropbox", "D");
    uuid = load_source(db, source).uuid;
    save_provider_credentials(state, "dropbox", "cid", std::nullopt);
    set_token(0);
    owned = std::make_unique<ScriptedProvider>();
    provider = owned.get();
    cancel = std::make_shared<std::atomic<bool>>(false);
    sink.events.clear();
    sleeps.clear();
    imports.clear();
    provider->on_changes = [](const std::optional<std::string>&) { return ChangePage{{}, std::nullopt, true}; };
    provider->on_download = [](const std::string& id, const std::optional<std::string>&, const fs::path& d,
                               std::uint64_t) { return write_file(d, "data" + id); };
  }
  void set_token(std::int64_t expires_at, const std::string& token = "T0") {
    // A plain JSON file is read as it is; this keeps the test apart from the
    // protection of stored files.
    std::ofstream(cloud::auth_fallback_path(uuid))
        << R"({"access_token":")" << token << R"(","refresh_token":"R","expires_at":)" << expires_at << "}";
  }
  SyncEnv env() {
    SyncEnv e;
    e.events = &sink;
    e.thumbs_root = state.thumbs_root;
    e.now = [this] { return clock; };
    e.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      clock += d;
      if (on_sleep) on_sleep();
    };
    e.provider = [this](std::string_view) -> std::unique_ptr<CloudProvider> {
      if (!owned) throw AppError::other("provider used twice");
      return std::move(owned);
    };
    e.import = [this](const fs::path&, const std::vector<fs::path>& files) { imports.push_back(files.size()); };
    return e;
  }
  void run() { source_sync_task(env(), db, library, source, cancel); }
  void list(std::vector<RemoteItem> items) {
    provider->on_changes = [items](const std::optional<std::string>&) { return ChangePage{items, "CUR", true}; };
  }
  std::int64_t q(const std::string& sql) { return db->lock()->query_i64(sql); }
  std::optional<std::string> text(const std::string& sql) { return db->lock()->query_opt_text(sql); }
  fs::path folder() { return home.path() / "_imports" / uuid; }
};

TEST_F(SyncLoop, DownloadsReportsAndSavesTheCursor) {
  list({item("1", "a.jpg"), item("2", "b.jpg")});
  provider->on_albums = [] { return std::vector<RemoteAlbum>{{"al", "Album", std::nullopt, std::nullopt}}; };
  run();
  EXPECT_EQ(sink.states(), (std::vector<std::string>{"listing", "downloading", "downloading", "idle"}));
  const auto& first = sink.events[1];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source_id", "total", "downloaded", "bytes_total", "bytes_done",
                                            "current_filename", "state"}));
  EXPECT_EQ(first["total"], 2);
  EXPECT_EQ(first["bytes_total"], 8);
  EXPECT_EQ(first["current_filename"], "a.jpg");
  EXPECT_EQ(sink.events[2]["bytes_done"], 5);
  EXPECT_EQ(sink.events[3]["total"], 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM download_queue WHERE state = 'done'"), 2);
  EXPECT_EQ(q("SELECT SUM(bytes_done) FROM download_queue"), 10);
  EXPECT_EQ(text("SELECT delta_cursor FROM sources"), "CUR");
  EXPECT_TRUE(text("SELECT last_synced_at FROM sources"));
  EXPECT_EQ(q("SELECT COUNT(*) FROM source_albums"), 1);
  EXPECT_EQ(imports, (std::vector<std::size_t>{2}));
  std::ifstream in(folder() / "b.jpg");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "data2");
  EXPECT_FALSE(fs::exists(folder() / "b.jpg.part"));
}

TEST_F(SyncLoop, ImportsEvery25AndAtTheEnd) {
  for (int n : {26, 25, 0}) {
    SetUp();
    std::vector<RemoteItem> items;
    for (int i = 0; i < n; ++i) items.push_back(item("r" + std::to_string(i) + "x" + std::to_string(n), "f" + std::to_string(i) + ".jpg"));
    list(items);
    imports.clear();
    // The importer stand-in makes a photo of every file but f3.jpg, so the
    // reports after the first import count 24 linked assets.
    auto e = env();
    e.import = [&](const fs::path&, const std::vector<fs::path>& files) {
      imports.push_back(files.size());
      auto conn = db->lock();
      for (const auto& f : files)
        if (f.filename() != "f3.jpg")
          conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?1, 'x', 1)",
                        f.string(), library);
    };
    source_sync_task(e, db, library, source, cancel);
    if (n == 26) {
      EXPECT_EQ(sink.events[25]["downloaded"], 0);
      EXPECT_EQ(sink.events[26]["downloaded"], 24);
    }
    const std::vector<std::size_t> want = n == 26 ? std::vector<std::size_t>{25, 1}
                                          : n == 25 ? std::vector<std::size_t>{25}
                                                    : std::vector<std::size_t>{};
    EXPECT_EQ(imports, want) << n;
  }
}

TEST_F(SyncLoop, BackOffThenErrorAndMoveOn) {
  list({item("bad", "bad.jpg"), item("good", "good.jpg")});
  provider->on_download = [](const std::string& id, const std::optional<std::string>&, const fs::path& d, std::uint64_t) {
    if (id == "bad") throw AppError::other("dropbox download 500 Internal Server Error: boom");
    return write_file(d, "ok");
  };
  run();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s}));
  EXPECT_EQ(text("SELECT state || ':' || attempts || ':' || last_error FROM download_queue WHERE id = 1"),
            "error:4:Other: dropbox download 500 Internal Server Error: boom");
  EXPECT_EQ(text("SELECT state FROM download_queue WHERE id = 2"), "done");
  EXPECT_EQ(sink.states().size(), 1 + 6 + 1u);
  EXPECT_FALSE(fs::exists(folder() / "bad.jpg"));
}

TEST_F(SyncLoop, RateLimitPausesWithoutCountingAttempts) {
  list({item("1", "a.jpg")});
  int calls = 0;
  provider->on_download = [&](const std::string&, const std::optional<std::string>&, const fs::path& d, std::uint64_t) {
    if (++calls <= 2) throw AppError::other(calls == 1 ? "dropbox download 429 Too Many Requests: x" : "too MANY requests");
    return write_file(d, "ok");
  };
  run();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(q("SELECT attempts FROM download_queue"), 0);
  EXPECT_EQ(text("SELECT state FROM download_queue"), "done");
  // Two pauses of 30 s, waited in steps of at most 2 s.
  std::chrono::milliseconds total{0};
  for (auto s : sleeps) {
    EXPECT_LE(s, 2s);
    total += s;
  }
  EXPECT_GE(total, 58s);
  EXPECT_LE(total, 62s);
  EXPECT_EQ(q("SELECT COUNT(*) FROM rate_limit_state WHERE sleep_until IS NULL AND consecutive_429s = 0"), 1);
  EXPECT_EQ(text("SELECT provider FROM rate_limit_state"), "dropbox");
}

TEST_F(SyncLoop, BandwidthWaits) {
  {
    auto conn = db->lock();
    conn->execute("UPDATE sources SET bandwidth_kbps = 1");
  }
  list({item("1", "a.jpg", 1048576), item("2", "b.jpg", 512), item("3", "c.jpg", 1)});
  run();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{60000ms, 500ms}));
}

TEST_F(SyncLoop, SelectionRules) {
  auto it = [](const std::string& id, std::optional<std::string> album, std::optional<std::string> path) {
    RemoteItem r = item(id, id + ".jpg");
    r.album_remote_id = std::move(album);
    r.remote_path = std::move(path);
    return r;
  };
  struct Case {
    const char* mode;
    SyncFilters filters;
    std::string stored;
  } cases[] = {
      {"selective", {{"a"}, {"/x"}}, "1"},
      {"selective", {{}, {"/photos"}}, "3"},
      {"selective", {{}, {}}, "1234"},
      {"Selective", {{"zzz"}, {}}, "1234"},
  };
  for (const auto& c : cases) {
    SetUp();
    set_source_filters(state, source, c.mode, c.filters);
    list({it("1", "a", "/x/1"), it("2", "b", "/Photos/b.jpg"), it("3", std::nullopt, "/photos2/b.jpg"),
          it("4", "a2", std::nullopt)});
    run();
    std::string got;
    auto conn = db->lock();
    auto st = conn->prepare("SELECT remote_id FROM source_assets WHERE source_id = ?1 ORDER BY remote_id");
    st.bind(1, source);
    while (st.step()) got += st.get_text(0);
    EXPECT_EQ(got, c.stored) << c.mode;
  }
}

TEST_F(SyncLoop, TokenRefreshedBeforeListingAndDownloads) {
  set_token(1'700'000'030);  // within 60 s of the fake clock
  int refreshes = 0;
  provider->on_refresh = [&](const AuthState& a) {
    ++refreshes;
    AuthState n = a;
    n.access_token = "T" + std::to_string(refreshes);
    n.expires_at = 1'700'000'000 + 100;  // due again 40 s later
    return n;
  };
  std::string last_token;
  provider->token_seen = &last_token;
  list({item("1", "a.jpg"), item("2", "b.jpg")});
  provider->on_download = [&](const std::string&, const std::optional<std::string>&, const fs::path& d, std::uint64_t) {
    clock += 50s;
    return write_file(d, "x");
  };
  run();
  EXPECT_EQ(refreshes, 2);  // before the listing, and before the second file
  EXPECT_EQ(last_token, "T2");
  // The refreshed state is what the store now holds.
  EXPECT_EQ(cloud::load_auth(uuid)->access_token, "T2");
}

TEST_F(SyncLoop, ZeroExpiryIsNeverRefreshed) {
  provider->on_refresh = [](const AuthState&) -> AuthState { throw std::runtime_error("must not refresh"); };
  list({item("1", "a.jpg")});
  run();
  EXPECT_EQ(sink.states().back(), "idle");
}

TEST_F(SyncLoop, FailuresBeforeTheListing) {
  struct Case {
    std::function<void()> arrange;
    std::string last_error;
  } cases[] = {
      {[&] { cloud::delete_auth(uuid); }, "Other: no credentials — connect this source first"},
      {[&] { delete_provider_credentials(state, "dropbox"); },
       "Other: no app credentials registered for dropbox — open Settings → Cloud sources"},
      {[&] { std::ofstream(cloud::auth_fallback_path(uuid)) << R"({"access_token":"SECRET"})"; },
       "Other: deserialize auth: missing field `expires_at`"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange();
    run();
    EXPECT_EQ(text("SELECT last_error FROM sources WHERE id = " + std::to_string(source)), c.last_error);
    EXPECT_EQ(sink.states(), std::vector<std::string>{"error"});
    sink.events.clear();
  }
  // A source that does not exist: the no-rows error, reported under its id.
  source_sync_task(env(), db, library, 9999, cancel);
  EXPECT_EQ(sink.events.back()["source_id"], 9999);
  EXPECT_EQ(sink.events.back()["state"], "error");
}

TEST_F(SyncLoop, CancelDuringADownloadEndsWithoutImport) {
  list({item("1", "a.jpg"), item("2", "b.jpg")});
  provider->on_download = [&](const std::string&, const std::optional<std::string>&, const fs::path& d, std::uint64_t) {
    cancel->store(true);
    return write_file(d, "x");
  };
  run();
  EXPECT_EQ(q("SELECT COUNT(*) FROM download_queue WHERE state = 'done'"), 1);
  EXPECT_TRUE(imports.empty());
  EXPECT_EQ(sink.states().back(), "idle");
  EXPECT_TRUE(text("SELECT last_synced_at FROM sources"));
}

TEST_F(SyncLoop, PausedSourceListsThenIdles) {
  {
    auto conn = db->lock();
    conn->execute("UPDATE sources SET paused = 1");
  }
  list({item("1", "a.jpg")});
  on_sleep = [&] {
    if (sleeps.size() == 3) {
      auto conn = db->lock();
      conn->execute("UPDATE sources SET paused = 0");
    }
  };
  run();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1500ms, 1500ms, 1500ms}));
  EXPECT_EQ(sink.states(), (std::vector<std::string>{"listing", "downloading", "idle"}));
}

TEST_F(SyncLoop, EmptyPagesArePacedAndCancellable) {
  int polls = 0;
  provider->on_changes = [&](const std::optional<std::string>&) {
    if (++polls < 4) return ChangePage{{}, "wait", false};
    return ChangePage{{item("1", "a.jpg")}, std::nullopt, true};
  };
  run();
  std::chrono::milliseconds total{0};
  for (auto s : sleeps) total += s;
  EXPECT_EQ(total, 15s);
  EXPECT_EQ(q("SELECT COUNT(*) FROM source_assets"), 1);

  SetUp();
  sleeps.clear();
  provider->on_changes = [&](const std::optional<std::string>&) { return ChangePage{{}, "wait", false}; };
  on_sleep = [&] {
    if (sleeps.size() == 30) cancel->store(true);
  };
  run();
  EXPECT_EQ(sleeps.size(), 30u);
  EXPECT_FALSE(text("SELECT delta_cursor FROM sources WHERE id = " + std::to_string(source)));

  // Without a cancel the wait ends after 30 minutes, the cursor unsaved.
  SetUp();
  sleeps.clear();
  on_sleep = nullptr;
  cancel->store(false);
  provider->on_changes = [&](const std::optional<std::string>&) { return ChangePage{{}, "wait", false}; };
  run();
  std::chrono::milliseconds waited{0};
  for (auto s : sleeps) waited += s;
  EXPECT_GE(waited, 30min);
  EXPECT_LE(waited, 31min);
  EXPECT_EQ(sink.states().back(), "idle");
}

TEST_F(SyncLoop, ListingFailureKeepsFirstPage) {
  provider->on_changes = [&](const std::optional<std::string>& c) {
    if (!c) return ChangePage{{item("1", "a.jpg")}, "p2", false};
    throw AppError::other("dropbox list_folder/continue: boom");
  };
  run();
  EXPECT_EQ(q("SELECT COUNT(*) FROM download_queue WHERE state = 'done'"), 1);
  EXPECT_FALSE(text("SELECT delta_cursor FROM sources"));
}

TEST_F(SyncLoop, SameNamesStayApartAndLinkByExactPath) {
  RemoteItem dup1 = item("1", "IMG.JPG"), dup2 = item("2", "IMG.JPG"), evil = item("3", "../escape.jpg");
  // Named like the second IMG.JPG's local name: it must not take its place.
  RemoteItem tagged = item("4", "IMG (2).JPG");
  dup1.remote_path = "/p1";
  list({dup1, dup2, evil, tagged});
  std::vector<std::optional<std::string>> paths;
  provider->on_download = [&](const std::string& id, const std::optional<std::string>& p, const fs::path& d,
                              std::uint64_t) {
    paths.push_back(p);
    return write_file(d, "content" + id);
  };
  // The importer stand-in makes a photo row per file with its exact path,
  // plus a decoy whose path merely ends the same way.
  auto e = env();
  e.import = [&](const fs::path&, const std::vector<fs::path>& files) {
    auto conn = db->lock();
    conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('decoy', ?1, ?2, 'x', 1)",
                  library, "/elsewhere/IMG.JPG");
    for (const auto& f : files)
      conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?1, 'x', 1)",
                    f.string(), library);
  };
  source_sync_task(e, db, library, source, cancel);
  const auto dir = folder();
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(dir)) names.insert(f.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"IMG.JPG", "IMG (2).JPG", ".._escape (3).jpg", "IMG (2) (4).JPG"}));
  EXPECT_EQ(paths, (std::vector<std::optional<std::string>>{"/p1", std::nullopt, std::nullopt, std::nullopt}));
  auto conn = db->lock();
  auto st = conn->prepare("SELECT sa.remote_id, p.path FROM source_assets sa JOIN photos p ON p.id = sa.photo_id ORDER BY sa.remote_id");
  std::vector<std::string> linked;
  while (st.step()) linked.push_back(st.get_text(0) + "=" + fs::path(st.get_text(1)).filename().string());
  EXPECT_EQ(linked, (std::vector<std::string>{"1=IMG.JPG", "2=IMG (2).JPG", "3=.._escape (3).jpg", "4=IMG (2) (4).JPG"}));
}

TEST_F(SyncLoop, ResumeAndRestart) {
  list({item("1", "a.jpg", 1500), item("2", "b.jpg", 800)});
  // A first listing queues both; then both rows claim 1000 bytes, but only
  // a.jpg has its partial file.
  run();
  {
    auto conn = db->lock();
    conn->execute("UPDATE download_queue SET state = 'partial', bytes_done = 1000");
  }
  std::ofstream(folder() / "a.jpg.part") << std::string(1000, 'x');
  std::vector<std::uint64_t> offsets;
  owned = std::make_unique<ScriptedProvider>();
  provider = owned.get();
  list({});
  provider->on_download = [&](const std::string& id, const std::optional<std::string>&, const fs::path& d,
                              std::uint64_t from) {
    offsets.push_back(from);
    if (id == "1") {
      std::ofstream(d, std::ios::app) << std::string(500, 'y');
      return DownloadResult{500, true, false};
    }
    return write_file(d, std::string(800, 'z'));
  };
  run();
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{1000, 0}));
  EXPECT_EQ(q("SELECT bytes_done FROM download_queue WHERE id = 1"), 1500);
  EXPECT_EQ(q("SELECT bytes_done FROM download_queue WHERE id = 2"), 800);
  EXPECT_EQ(fs::file_size(folder() / "a.jpg"), 1500u);
}

TEST_F(SyncLoop, OneRunPerSourceAtATime) {
  list({item("1", "a.jpg"), item("2", "b.jpg"), item("3", "c.jpg")});
  std::atomic<int> inside{0}, most{0};
  auto slow = [&](const std::string&, const std::optional<std::string>&, const fs::path& d, std::uint64_t) {
    most = std::max(most.load(), ++inside);
    std::this_thread::sleep_for(50ms);
    --inside;
    return write_file(d, "x");
  };
  provider->on_download = slow;
  auto first_cancel = cancel;
  std::thread a([&, e = env()] { source_sync_task(e, db, library, source, first_cancel); });
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (q("SELECT COUNT(*) FROM download_queue WHERE state = 'done'") == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  if (q("SELECT COUNT(*) FROM download_queue WHERE state = 'done'") == 0) {
    first_cancel->store(true);
    a.join();
    FAIL() << "the first run finished no download within 60 s";
  }
  // A second start: the first run's flag is set and the new run waits for it.
  first_cancel->store(true);
  owned = std::make_unique<ScriptedProvider>();
  owned->on_changes = [](const std::optional<std::string>&) { return ChangePage{{}, std::nullopt, true}; };
  owned->on_download = slow;
  auto second = std::make_shared<std::atomic<bool>>(false);
  source_sync_task(env(), db, library, source, second);
  a.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM download_queue WHERE state = 'done'"), 3);
}

}  // namespace
}  // namespace glimmerdeck::cloud
