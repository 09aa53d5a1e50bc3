// Volumes and library mount roots: records and their JSON, status probes,
// default handling, the separator-boundary match, and the root history.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "core/error.h"
#include "commands/registry.h"
#include "support/temp_home.h"
#include "volumes/volumes.h"

namespace glimmerdeck::commands {
// Declared by hand here, so the parameter list has to stay the same as the definition's: a
// different one would still compile and then fail at link time.
void register_volumes_commands(Registry& r);
}

namespace glimmerdeck::volumes {
namespace {

namespace fs = std::filesystem;

// The status a present folder must get: "full" only where its disk really is
// below 1 % free (measured here, apart from the code under test), else "online".
std::string present_status(const fs::path& p) {
  // The `struct` keyword is needed because statvfs is also the name of the function called on the
  // next line.
  struct statvfs s {};
  if (::statvfs(p.c_str(), &s) != 0 || s.f_blocks == 0) return "online";
  // Multiplying keeps the test exact in integers: 5 free blocks of 1000 give 500 < 1000, "full",
  // while 10 give 1000 < 1000, false. Both counts use the same block unit, so the block size
  // cancels out.
  return s.f_bavail * 100 < s.f_blocks ? "full" : "online";
}

// Each test gets its own folder, database and single library with no volumes. The helpers take the
// database lock themselves and let go of it on return, so tests call them while holding no lock of
// their own.
class Volumes : public ::testing::Test {
 protected:
  // Must stay the first member: db and root are initialised from it, and members are destroyed in
  // reverse order, so the folder outlives this handle to the database inside it.
  testkit::TempDir dir;
  db::DbHandle db = db::open_database(dir.path() / "lib.db");
  fs::path root = dir.path() / "Photos";
  std::int64_t library = 0;
  void SetUp() override {
    fs::create_directories(root / "2024");
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', ?1)", root.string());
    // Read under the same lock as the insert, before another insert on this connection can replace
    // the value.
    library = conn->last_insert_rowid();
    // The migration gives a library created before it a default volume; start clean.
    conn->execute("DELETE FROM library_volumes");
  }
  // The path doubles as the uuid, which gives different paths different uuids. volume_id is left
  // out, so the photo starts without a volume and backfill can pick it up.
  std::int64_t photo(const std::string& path) {
    auto conn = db->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256) VALUES (?1, ?2, ?3, 'f', 0, 'x')",
        path, library, path);
    return conn->last_insert_rowid();
  }
  // Empty while the photo has no volume. The id must be that of an existing photo, since the
  // column is read straight after the step.
  std::optional<std::int64_t> volume_of(std::int64_t photo_id) {
    auto conn = db->lock();
    auto st = conn->prepare("SELECT volume_id FROM photos WHERE id = ?1");
    st.bind(1, photo_id);
    st.step();
    return st.opt_i64(0);
  }
};

TEST_F(Volumes, AddIsIdempotentAndRelabels) {
  const auto id = add_volume(db, library, root.string(), "Main");
  // The path leads down into 2024 and back up, so it names root and must find the first row. The
  // empty label must leave "Main" in place.
  EXPECT_EQ(add_volume(db, library, (root / "2024" / "..").string(), ""), id);  // lexical form
  EXPECT_EQ(list_volumes(db, library).at(0).label, "Main");
  EXPECT_EQ(add_volume(db, library, root.string(), "Renamed"), id);
  EXPECT_EQ(list_volumes(db, library).at(0).label, "Renamed");
  // A root that does not exist is accepted, so a volume can be recorded while its folder is
  // absent.
  const auto missing = add_volume(db, library, "/no/such/root", "");
  EXPECT_EQ(list_volumes(db, library).at(1).root_path, "/no/such/root");  // kept as given
  EXPECT_NE(missing, id);
  EXPECT_THROW(add_volume(db, library + 50, root.string(), ""), AppError);
}

TEST_F(Volumes, CheckProbesStatusAndKeepsLastSeenWhenOffline) {
  const auto id = add_volume(db, library, root.string(), "");
  Volume v = check_volume(db, id);
  EXPECT_EQ(v.status, present_status(root));
  EXPECT_TRUE(v.capacity_bytes && *v.capacity_bytes > 0);
  ASSERT_TRUE(v.last_seen_at);
  {
    auto conn = db->lock();
    // A fixed old time makes an unwanted update visible; with the time just written, a second
    // check within the same second could look unchanged.
    conn->execute("UPDATE library_volumes SET last_seen_at = '2000-01-01 00:00:00' WHERE id = ?1", id);
  }
  fs::remove_all(root);
  v = check_volume(db, id);
  EXPECT_EQ(v.status, "offline");
  EXPECT_FALSE(v.capacity_bytes);
  EXPECT_FALSE(v.free_bytes);
  EXPECT_EQ(v.last_seen_at, "2000-01-01 00:00:00");
  try {
    check_volume(db, id + 100);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: Query returned no rows");
  }
}

TEST(VolumeStatus, FullBelowOnePercent) {
  EXPECT_EQ(status_for(DiskSpace{1000, 5}), "full");      // 0.5 %
  EXPECT_EQ(status_for(DiskSpace{1000, 10}), "online");   // exactly 1 %
  EXPECT_EQ(status_for(DiskSpace{0, 0}), "online");       // no size reported
  // A missing measurement does not mean absence here, although check_volume reports "offline" for
  // a removed folder.
  EXPECT_EQ(status_for(std::nullopt), "online");
  EXPECT_TRUE(disk_space("/"));
  EXPECT_FALSE(disk_space("/no/such/place"));
}

TEST_F(Volumes, DefaultsAndTheLastVolume) {
  const auto a = add_volume(db, library, root.string(), "");
  const auto b = add_volume(db, library, (root / "2024").string(), "");
  set_default_volume(db, a);
  auto list = list_volumes(db, library);
  EXPECT_EQ(list.at(0).id, a);
  EXPECT_TRUE(list.at(0).is_default);
  set_default_volume(db, b);
  list = list_volumes(db, library);
  // The default is listed first: b was added later, yet moves ahead of a once it is the default.
  EXPECT_EQ(list.at(0).id, b);
  EXPECT_FALSE(list.at(1).is_default);
  remove_volume(db, b);  // the default goes: the lowest remaining id takes over
  list = list_volumes(db, library);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].is_default);
  try {
    remove_volume(db, a);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Invalid);
    EXPECT_EQ(e.text(), "cannot remove the last volume \u2014 add another first");
  }
  // The refused removal must leave the row in place.
  EXPECT_EQ(list_volumes(db, library).size(), 1u);
  EXPECT_THROW(set_default_volume(db, 999), AppError);
}

TEST_F(Volumes, BackfillPicksTheInnermostRootOnBoundaries) {
  const std::string r = root.string();
  const auto outer = add_volume(db, library, r, "");
  const auto inner = add_volume(db, library, r + "/2024", "");
  const auto p1 = photo(r + "/2024/a.jpg");
  const auto p2 = photo(r + "/b.jpg");
  const auto p3 = photo(r + "2/c.jpg");  // a sibling folder sharing the prefix
  // % and _ are wildcards in SQL LIKE; here they are plain characters of a file name.
  const auto p4 = photo(r + "/100%_x.jpg");
  // p1, p2 and p4 are assigned; p3 lies under neither root and stays without a volume.
  EXPECT_EQ(backfill_volume_ids(db), 3);
  EXPECT_EQ(volume_of(p1), inner);
  EXPECT_EQ(volume_of(p2), outer);
  EXPECT_EQ(volume_of(p3), std::nullopt);
  EXPECT_EQ(volume_of(p4), outer);
  EXPECT_EQ(backfill_volume_ids(db), 0);  // assigned photos are never moved
  // The root itself counts as under it, a trailing separator on the root changes nothing, and
  // letter case matters.
  EXPECT_TRUE(path_under_root("/a/b", "/a/b"));
  EXPECT_TRUE(path_under_root("/a/b/c", "/a/b/"));
  EXPECT_TRUE(path_under_root("/x", "/"));
  EXPECT_FALSE(path_under_root("/a/bc", "/a/b"));
  EXPECT_FALSE(path_under_root("/A/b/c", "/a/b"));
  // Held to the end of the test, so only calls that take the connection itself may follow.
  auto conn = db->lock();
  EXPECT_EQ(volume_for_path(*conn, library, r + "/2024/z.jpg"), inner);
  EXPECT_EQ(volume_for_path(*conn, library, r + "_other/z.jpg"), std::nullopt);
  EXPECT_EQ(volume_for_path(*conn, library, r), outer);
}

TEST_F(Volumes, LibraryOnlineAndMountRootHistory) {
  EXPECT_EQ(library_check_online(db, library), "online");
  std::string seen;
  {
    auto conn = db->lock();
    seen = conn->query_opt_text("SELECT last_seen_at FROM libraries WHERE id = ?1", library).value_or("");
  }
  EXPECT_FALSE(seen.empty());
  fs::remove_all(root);
  EXPECT_EQ(library_check_online(db, library), "offline");
  {
    auto conn = db->lock();
    EXPECT_EQ(conn->query_opt_text("SELECT last_seen_at FROM libraries WHERE id = ?1", library), seen);
    // The state is stored in the library's row as well as returned.
    EXPECT_EQ(conn->query_opt_text("SELECT online_state FROM libraries WHERE id = ?1", library), "offline");
  }
  EXPECT_THROW(library_check_online(db, 999), AppError);

  // Returns copies and drops the lock, so it can alternate with library_set_mount_root.
  auto alias = [&] {
    auto conn = db->lock();
    auto st = conn->prepare("SELECT current_root, historic_roots FROM library_mount_aliases WHERE library_id = ?1");
    st.bind(1, library);
    EXPECT_TRUE(st.step());
    return std::pair(st.get_text(0), st.get_text(1));
  };
  // The first call starts the history empty. Moving to F: records E:, and moving back to E: adds
  // F:, so the current root can also appear in the history.
  library_set_mount_root(db, library, "E:\\Lib");
  EXPECT_EQ(alias(), std::pair(std::string("E:\\Lib"), std::string("[]")));
  library_set_mount_root(db, library, "F:\\Lib");
  library_set_mount_root(db, library, "E:\\Lib");
  EXPECT_EQ(alias(), std::pair(std::string("E:\\Lib"), std::string(R"(["E:\\Lib","F:\\Lib"])")));
  // Setting the root already in use adds nothing to the history.
  library_set_mount_root(db, library, "E:\\Lib");
  EXPECT_EQ(alias().second, R"(["E:\\Lib","F:\\Lib"])");
  auto conn = db->lock();
  EXPECT_EQ(conn->query_opt_text("SELECT root_path FROM libraries WHERE id = ?1", library), "E:\\Lib");
}

// The exact bytes of the volume records in a reply: nulls, an unreadable
// size read as null, the default flag both ways and a photo count.
TEST_F(Volumes, ReplyBytesArePinned) {
  {
    auto conn = db->lock();
    // Ids and times are written out because they appear in the expected bytes. SQLite keeps
    // non-numeric text even in an integer column, so 'lots' reaches the reader.
    conn->execute("INSERT INTO library_volumes (id, library_id, root_path, label, status, capacity_bytes, free_bytes,"
                  " is_default, last_seen_at, created_at) VALUES (2, ?1, '/m/a', 'A', 'online', 1000, 'lots', 1,"
                  " '2024-02-03 04:05:06', '2024-01-01 00:00:00')",
                  library);
    // The cast yields text ending in a byte that is not valid UTF-8; the reply must carry the
    // replacement character U+FFFD instead. The omitted columns show their defaults.
    conn->execute("INSERT INTO library_volumes (id, library_id, root_path, created_at)"
                  " VALUES (3, ?1, CAST(X'2F6DFF' AS TEXT), '2024-01-02 00:00:00')",
                  library);
  }
  photo("/m/a/x.jpg");
  // The photo count follows the assigned volume, so the photo has to be backfilled before the list
  // is read.
  backfill_volume_ids(db);
  EXPECT_EQ(dump_json(json_array(list_volumes(db, library), volume_json)),
            R"([{"id":2,"library_id":1,"root_path":"/m/a","label":"A","status":"online","capacity_bytes":1000,")"
            R"(free_bytes":null,"is_default":true,"last_seen_at":"2024-02-03 04:05:06","created_at":"2024-01-01)"
            R"( 00:00:00","photo_count":1},{"id":3,"library_id":1,"root_path":"/m)" "\xEF\xBF\xBD"
            R"(","label":"","status":"unknown","capacity_bytes":null,"free_bytes":null,"is_default":false,"last)"
            R"(_seen_at":null,"created_at":"2024-01-02 00:00:00","photo_count":0}])");
}

TEST_F(Volumes, CommandsAnswerTheRecordKeysInOrder) {
  commands::Registry reg;
  commands::register_volumes_commands(reg);
  AppState state;
  // The commands share the fixture's database, so they see the library made in SetUp.
  state.db = db;
  core::NullEventSink events;
  commands::Context ctx{state, events};
  auto call = [&](const char* name, const nlohmann::json& payload) {
    return (*reg.find(name))(ctx, commands::Args(name, payload)).value();
  };
  const Json id = call("volume_add", {{"libraryId", library}, {"rootPath", root.string()}, {"label", "L"}});
  const Json list = call("volume_list", {{"libraryId", library}});
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  // Compared as a sequence, so a Json type that sorted its keys would fail here, with
  // "capacity_bytes" first.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "library_id", "root_path", "label", "status", "capacity_bytes",
                                            "free_bytes", "is_default", "last_seen_at", "created_at", "photo_count"}));
  EXPECT_EQ(list[0]["status"], present_status(root));  // volume_add checks the new volume at once
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(call("volume_check", {{"volumeId", id}})["photo_count"], 0);
  EXPECT_EQ(call("volume_backfill_ids", nlohmann::json::object()), 0);
  EXPECT_EQ(call("library_check_online", {{"libraryId", library}}), "online");
  // Commands with nothing to report answer null.
  EXPECT_TRUE(call("volume_set_default", {{"volumeId", id}}).is_null());
  EXPECT_TRUE(call("library_set_mount_root", {{"libraryId", library}, {"newRoot", "/x"}}).is_null());
}

}  // namespace
}  // namespace glimmerdeck::volumes
