// Sources, provider credentials and their commands, through the wrappers.
#include <gtest/gtest.h>

#include "cloud/sync_loop.h"
#include "cloud/sources.h"
#include "commands/registry.h"
#include "core/error.h"
#include "cloud/token_store.h"
#include "support/library_db.h"

namespace glimmerdeck::commands {
// Declared here for SetUp; the namespace and signature must match the definition, or the test does
// not link.
void register_cloud_commands(Registry& r);
}

namespace glimmerdeck::cloud {
namespace {

// Returns the keys in iteration order. The lists compared below are not alphabetical, so they hold
// only while Json keeps the order of insertion.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

// Gives each test a fresh database with one library and runs the cloud commands as the application
// would: looked up by name in the registry, with a JSON payload. Tests reach into the database
// directly to set up rows or check what a command stored.
class Sources : public ::testing::Test {
 protected:
  testkit::TempDir home;
  db::DbHandle db;
  std::int64_t library = 0;
  AppState state;
  core::NullEventSink events;
  commands::Registry reg;
  std::unique_ptr<commands::Context> ctx;

  void SetUp() override {
    ::setenv("GLIMMERDECK_DISABLE_KEYRING", "1", 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    db = db::open_database(home.path() / "lib.db");
    {
      // The inner scope releases the connection before the commands, which lock it themselves,
      // come into play.
      auto conn = db->lock();
      conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', '/p')");
      library = conn->last_insert_rowid();
    }
    state.db = db;
    state.thumbs_root = home.path() / "thumbs";
    commands::register_cloud_commands(reg);
    // Built last, once state holds the database and the thumbnail root that the commands need.
    ctx = std::make_unique<commands::Context>(commands::Context{state, events});
  }
  // The name must be registered, since the result of find is dereferenced unchecked.
  Json call(const char* name, const nlohmann::json& payload) {
    return (*reg.find(name))(*ctx, commands::Args(name, payload)).value();
  }
  // Covers both ways a command can fail: an AppError from its work and an ArgError from reading
  // its arguments.
  std::string call_err(const char* name, const nlohmann::json& payload) {
    try {
      call(name, payload);
    } catch (const AppError& e) {
      return e.printed();
    } catch (const commands::ArgError& e) {
      return e.what();
    }
    return "<ok>";
  }
  // Takes the lock for the length of the query, so a test closes its own lock scope before calling
  // this.
  std::int64_t count(const std::string& sql) { return db->lock()->query_i64(sql); }
};

TEST_F(Sources, CreateListAndKeyOrder) {
  const std::int64_t a = call("create_source", {{"libraryId", library}, {"provider", "dropbox"}, {"displayName", ""}});
  const std::int64_t b = call("create_source", {{"libraryId", library}, {"provider", "folder"}, {"displayName", "F"}});
  Json list = call("list_sources", {{"libraryId", library}});
  ASSERT_EQ(list.size(), 2u);
  // Same second: the newer id first.
  EXPECT_EQ(list[0]["id"], b);
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(keys_of(list[0]), (std::vector<std::string>{"id", "uuid", "library_id", "provider", "display_name",
                                                         "sync_mode", "paused", "bandwidth_kbps", "last_synced_at",
                                                         "last_error", "asset_count", "downloaded_count",
                                                         "queued_count", "created_at"}));
  EXPECT_EQ(list[1]["display_name"], "");
  // The command was given neither a mode nor a pause flag, so these are the defaults for a new
  // source.
  EXPECT_EQ(list[1]["sync_mode"], "full");
  EXPECT_EQ(list[1]["paused"], false);
  EXPECT_TRUE(list[1]["bandwidth_kbps"].is_null());
  // 36 characters is the text form of a UUID, with 32 hex digits and four hyphens.
  EXPECT_EQ(list[0]["uuid"].get<std::string>().size(), 36u);
  EXPECT_NE(list[0]["uuid"], list[1]["uuid"]);
  // An unknown library gives an empty list, not an error.
  EXPECT_EQ(call("list_sources", {{"libraryId", library + 5}}), Json::array());

  // Provider names are matched with their case, so "Dropbox" is unknown.
  EXPECT_EQ(call_err("create_source", {{"libraryId", library}, {"provider", "Dropbox"}, {"displayName", "x"}}),
            "Other: unknown provider: Dropbox");
  EXPECT_EQ(call_err("create_source", {{"libraryId", 999}, {"provider", "dropbox"}, {"displayName", "x"}}),
            "Not found: library 999 not found");
  // Still the two rows from the start: the refused calls stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sources"), 2);
  EXPECT_EQ(call("list_cloud_providers", nlohmann::json::object()),
            Json::parse(R"(["onedrive","dropbox","google_picker","apple_local","google_takeout","folder"])"));
}

TEST_F(Sources, CountsPauseAlbumsAndFilters) {
  const std::int64_t s = call("create_source", {{"libraryId", library}, {"provider", "onedrive"}, {"displayName", "O"}});
  {
    auto conn = db->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('p1', ?1, '/a', 'a', 1), ('p2', ?1, "
        "'/b', 'b', 1)",
        library);
    // One asset for each queue state, and a fifth, marked by the null pointer, that has no queue
    // row at all.
    const char* states[] = {"queued", "partial", "error", "done", nullptr};
    for (int i = 0; i < 5; ++i) {
      // The first two assets point at photos 1 and 2, which are the ids the insert above gets in a
      // new database.
      conn->execute("INSERT INTO source_assets (source_id, remote_id, filename, photo_id) VALUES (?1, ?2, 'f', ?3)", s,
                    std::to_string(i), i < 2 ? std::optional<std::int64_t>(i + 1) : std::nullopt);
      // last_insert_rowid must still be that of the asset, so no other insert may come between the
      // two statements.
      if (states[i])
        conn->execute("INSERT INTO download_queue (source_asset_id, state) VALUES (?1, ?2)", conn->last_insert_rowid(),
                      states[i]);
    }
    conn->execute("INSERT INTO source_albums (source_id, remote_id, name) VALUES (?1, 'B', 'beta'), (?1, 'A', 'alpha')",
                  s);
  }
  Json src = call("list_sources", {{"libraryId", library}})[0];
  EXPECT_EQ(src["asset_count"], 5);
  // Comes from the two assets linked to a photo, not from the queue, where only one row is done.
  EXPECT_EQ(src["downloaded_count"], 2);
  EXPECT_EQ(src["queued_count"], 2);

  EXPECT_TRUE(call("pause_source", {{"sourceId", s}, {"paused", true}}).is_null());
  EXPECT_EQ(call("list_sources", {{"libraryId", library}})[0]["paused"], true);

  // Asks again on each call, so it reflects the latest filters. The flags follow the listing
  // order, alpha and then beta.
  auto selected = [&] {
    std::vector<bool> out;
    for (const auto& a : call("list_source_albums", {{"sourceId", s}})) out.push_back(a["selected"].get<bool>());
    return out;
  };
  Json albums = call("list_source_albums", {{"sourceId", s}});
  ASSERT_EQ(albums.size(), 2u);
  // beta was inserted first, so the listing is sorted by name.
  EXPECT_EQ(albums[0]["name"], "alpha");
  EXPECT_EQ(keys_of(albums[0]), (std::vector<std::string>{"id", "source_id", "remote_id", "name", "asset_count",
                                                           "selected"}));
  EXPECT_EQ(selected(), (std::vector<bool>{true, true}));  // full mode
  {
    auto conn = db->lock();
    conn->execute("UPDATE sources SET sync_mode = 'selective' WHERE id = ?1", s);
  }
  EXPECT_EQ(selected(), (std::vector<bool>{false, false}));  // NULL filters
  // Only one of the two lists is passed; the stored text below shows the other filled in as an
  // empty array.
  call("set_source_filters", {{"sourceId", s}, {"syncMode", "selective"}, {"filters", {{"include_albums", {"B"}}}}});
  EXPECT_EQ(db->lock()->query_opt_text("SELECT filters_json FROM sources WHERE id = ?1", s),
            R"({"include_albums":["B"],"include_folders":[]})");
  // The filter names remote ids, not album names: "B" is beta, which is listed second.
  EXPECT_EQ(selected(), (std::vector<bool>{false, true}));
  call("set_source_filters", {{"sourceId", s}, {"syncMode", "Selective"}, {"filters", nlohmann::json::object()}});
  EXPECT_EQ(db->lock()->query_opt_text("SELECT filters_json FROM sources WHERE id = ?1", s),
            R"({"include_albums":[],"include_folders":[]})");
  // With the mode text "Selective" and two empty lists both albums read as selected, in contrast
  // to the NULL filters in selective mode above.
  EXPECT_EQ(selected(), (std::vector<bool>{true, true}));
  {
    auto conn = db->lock();
    conn->execute("UPDATE sources SET sync_mode = 'selective', filters_json = '{\"include_albums\":[1]}' WHERE id = ?1", s);
  }
  // Stored filters that cannot be read select nothing, and the listing itself still succeeds.
  EXPECT_EQ(selected(), (std::vector<bool>{false, false}));
  EXPECT_EQ(call("list_source_albums", {{"sourceId", 12345}}), Json::array());

  // The record reader: a repeated key or a non-text element is refused.
  EXPECT_NE(call_err("set_source_filters",
                     {{"sourceId", s}, {"syncMode", "full"}, {"filters", {{"include_albums", {1}}}}}),
            "<ok>");
}

TEST_F(Sources, StoredFilterTextIsReadStrictly) {
  // Unknown keys and a null list are tolerated. A repeated key is refused so that neither value
  // silently wins, and so are a non-text element, a list given as text, empty text and a top-level
  // array.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{R"({})", true},
               {R"({"include_albums":["a"],"other":5})", true},
               {R"({"include_albums":null})", true},
               {R"({"include_albums":["a"],"include_albums":["b"]})", false},
               {R"({"include_folders":["a",2]})", false},
               {R"({"include_folders":"a"})", false},
               {"", false},
               {"[]", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_sync_filters(c.text).has_value(), c.ok) << c.text;
  // Both keys are written even when a list is empty, so the stored text has one fixed shape.
  EXPECT_EQ(write_sync_filters({{"A1"}, {}}), R"({"include_albums":["A1"],"include_folders":[]})");
}

TEST_F(Sources, DeleteCascadesAndKeepsPhotos) {
  const std::int64_t s = call("create_source", {{"libraryId", library}, {"provider", "dropbox"}, {"displayName", "D"}});
  // Tokens are stored under the uuid, not the row id, so it has to be read before the source is
  // deleted.
  const std::string uuid = call("list_sources", {{"libraryId", library}})[0]["uuid"];
  cloud::AuthState auth;
  auth.access_token = "t";
  cloud::save_auth(uuid, auth);
  // Proves that the token was really stored; otherwise the check after the deletion would pass for
  // nothing.
  ASSERT_TRUE(cloud::load_auth(uuid));
  {
    auto conn = db->lock();
    conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('p', ?1, '/a', 'a', 1)",
                  library);
    const std::int64_t photo = conn->last_insert_rowid();
    conn->execute("INSERT INTO source_assets (source_id, remote_id, filename, photo_id) VALUES (?1, 'r', 'a', ?2)", s,
                  photo);
    conn->execute("INSERT INTO download_queue (source_asset_id) VALUES (?1)", conn->last_insert_rowid());
    conn->execute("INSERT INTO source_albums (source_id, remote_id, name) VALUES (?1, 'x', 'x')", s);
    record_rate_limit(*conn, s, "dropbox", 30);
  }
  // The test keeps its own share of the flag, so it can still see it set after the map entry is
  // gone.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(state.sync_cancel_mutex);
    state.sync_cancel_flags[s] = flag;
  }
  EXPECT_TRUE(call("delete_source", {{"sourceId", s}}).is_null());
  // Deleting first signals a running sync to stop and also removes its entry from the map.
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(state.sync_cancel_flags.empty());
  EXPECT_FALSE(cloud::load_auth(uuid));
  for (const char* t : {"sources", "source_assets", "download_queue", "source_albums", "rate_limit_state"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
  // The photo outlives the source it came from; only the link to it is lost.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 1);
  // Unknown ids are accepted quietly, for deletion as well as for cancelling.
  EXPECT_TRUE(call("delete_source", {{"sourceId", 777}}).is_null());
  EXPECT_TRUE(call("cancel_sync", {{"sourceId", 777}}).is_null());
}

TEST_F(Sources, ProviderCredentials) {
  EXPECT_EQ(call("list_provider_credentials", nlohmann::json::object()), Json::array());
  call("save_provider_credentials", {{"provider", "dropbox"}, {"clientId", "c1"}});
  // The provider name is not checked against the provider list here, as "box" is not on it, and an
  // empty client id is accepted too.
  call("save_provider_credentials", {{"provider", "box"}, {"clientId", ""}, {"redirectUri", nullptr}});
  call("save_provider_credentials", {{"provider", "onedrive"}, {"clientId", "o"}, {"redirectUri", ""}});
  call("save_provider_credentials", {{"provider", "dropbox"}, {"clientId", "c2"}, {"redirectUri", "http://x/cb"}});
  Json list = call("list_provider_credentials", nlohmann::json::object());
  // Four saves leave three rows, because the second save for dropbox replaces the first.
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, Json> by;
  // Keyed by provider so that the checks do not depend on the order of the listing.
  for (const auto& r : list) by[r["provider"]] = r;
  EXPECT_EQ(keys_of(by["dropbox"]), (std::vector<std::string>{"provider", "client_id", "redirect_uri", "is_user_owned"}));
  EXPECT_EQ(by["dropbox"]["client_id"], "c2");
  EXPECT_EQ(by["dropbox"]["redirect_uri"], "http://x/cb");
  EXPECT_EQ(by["dropbox"]["is_user_owned"], true);
  // A null redirect takes the default, while an empty string, as for onedrive below, is stored as
  // given.
  EXPECT_EQ(by["box"]["redirect_uri"], "http://127.0.0.1:53682/callback");
  EXPECT_EQ(by["onedrive"]["redirect_uri"], "");
  EXPECT_TRUE(call("delete_provider_credentials", {{"provider", "box"}}).is_null());
  EXPECT_TRUE(call("delete_provider_credentials", {{"provider", "nothing"}}).is_null());
  EXPECT_EQ(call("list_provider_credentials", nlohmann::json::object()).size(), 2u);
}

TEST_F(Sources, AssetRowsAndCursor) {
  const std::int64_t s = create_source(state, library, "dropbox", "D");
  RemoteItem item;
  item.remote_id = "r1";
  item.filename = "a.jpg";
  item.remote_path = "/first";
  item.size_bytes = 10;
  const std::int64_t id = upsert_source_asset(db, s, item);
  item.remote_path = "/second";
  item.filename = "b.jpg";
  item.mime_type = "image/jpeg";
  // The remote id identifies the asset within its source, so a second sighting returns the same
  // row id.
  EXPECT_EQ(upsert_source_asset(db, s, item), id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM source_assets"), 1);
  // Seeing the asset again must not queue a second download.
  EXPECT_EQ(count("SELECT COUNT(*) FROM download_queue"), 1);
  // On the second sighting the filename is updated while the remote path keeps its first value,
  // hence "/first" followed by "b.jpg".
  EXPECT_EQ(db->lock()->query_opt_text("SELECT remote_path || filename FROM source_assets"), "/firstb.jpg");
  EXPECT_FALSE(get_delta_cursor(db, s));
  // An unknown source reads the same as one that has no cursor yet.
  EXPECT_FALSE(get_delta_cursor(db, 999));
  save_delta_cursor(db, s, "c1");
  EXPECT_EQ(get_delta_cursor(db, s), "c1");
  LoadedSource src = load_source(db, s);
  EXPECT_EQ(src.provider, "dropbox");
  EXPECT_TRUE(src.filters.include_albums.empty());
  try {
    load_source(db, 999);
    // Reached only if the load succeeds; the try block is used because the text of the error is
    // checked too.
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: Query returned no rows");
  }
  const auto dir = source_import_dir(state.thumbs_root, src.uuid, "");
  // The import directory sits beside the thumbnail root, not inside it, and the empty last
  // argument adds no further level.
  EXPECT_EQ(dir, home.path() / "_imports" / src.uuid);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // Both parts must be plain names, so neither can lead out of the import directory.
  EXPECT_THROW(source_import_dir(state.thumbs_root, "../x", ""), AppError);
  EXPECT_THROW(source_import_dir(state.thumbs_root, src.uuid, "a/b"), AppError);
}

TEST(LocalNames, SafeAndUnique) {
  // A name that needs no change is kept. One that is repeated or had to be altered gets its id
  // before the extension, so two remote names that clean up to the same text still differ. Names
  // already ending in a number in brackets are tagged too: a remote "IMG (7).jpg" would otherwise
  // meet the tagged "IMG.jpg" of asset 7.
  struct Case {
    std::int64_t id;
    // A std::string, not a character pointer, so the row with an embedded NUL keeps all seven
    // characters.
    std::string name;
    bool repeated;
    std::string local;
  } cases[] = {
      {1, "IMG_1.JPG", false, "IMG_1.JPG"},
      {7, "IMG_1.JPG", true, "IMG_1 (7).JPG"},
      {3, "../../etc/passwd", false, ".._.._etc_passwd (3)"},
      {4, "a\\b.jpg", false, "a_b (4).jpg"},
      {5, "..", false, "_ (5)"},
      {6, "", false, "_ (6)"},
      {8, std::string("a\0b.jpg", 7), false, "a_b (8).jpg"},
      {9, "tab\there.png", false, "tab_here (9).png"},
      {10, ".hidden", true, ".hidden (10)"},
      {11, "noext", true, "noext (11)"},
      // A remote name shaped like a tagged one is tagged as well.
      {12, "IMG (7).jpg", false, "IMG (7) (12).jpg"},
      {13, "IMG (7)", false, "IMG (7) (13)"},
      {14, "IMG (x).jpg", false, "IMG (x).jpg"},
      {15, "IMG(7).jpg", false, "IMG(7).jpg"},
      {16, "IMG ().jpg", false, "IMG ().jpg"},
  };
  for (const auto& c : cases) {
    const std::string got = local_file_name(c.id, c.name, c.repeated);
    EXPECT_EQ(got, c.local) << c.name;
    EXPECT_EQ(got.find('/'), std::string::npos);
  }
  // The 404-character name has to be cut; 200 bytes stays within the 255-byte name limit common to
  // Linux file systems.
  EXPECT_LE(local_file_name(1, std::string(400, 'x') + ".jpg", false).size(), 200u);
}

}  // namespace
}  // namespace glimmerdeck::cloud
