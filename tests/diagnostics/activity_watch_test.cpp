/*
 * Checks the recent-activity log and the list of watched folders against a freshly migrated
 * database. Each test builds a Db, writes through the functions under test or with plain SQL, and
 * reads the rows back as structs, JSON or counts. The activity tests cover trimming, order and
 * rows of the wrong type; the watch-folder tests cover repeated adds, removal and the tie to a
 * library. The connection stays locked for the whole test, so every call has to go through
 * db.conn().
 */
#include <gtest/gtest.h>

#include <set>

#include "core/error.h"
#include "diagnostics/activity.h"
#include "import/watch_folders.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace glimmerdeck::diagnostics {

using import::add_watch_folder;
using import::list_watch_folders;
using import::remove_watch_folder;
using import::watch_folder_json;
namespace {

// A migrated database, its main connection locked for the test's life.
struct Db {
  // The order of the members matters: the path needs the directory and the guard needs the handle.
  // Destruction runs backwards, so the lock is released first, then the handle, then the
  // directory.
  testkit::TempDir dir;
  db::DbHandle h = db::open_database(dir.path() / "t.db");
  db::SharedConnection::Guard guard = h->lock();
  db::Connection& conn() { return *guard; }
};

// Recording also trims the log. After 201 entries id 1 is gone and ids 2 to 201 remain; entry 202
// then pushes out id 2, and the call returns the new row's own id.
TEST(Activity, KeepsTheNewest200) {
  Db db;
  for (int i = 1; i <= 201; ++i) record_activity(db.conn(), "test", "entry " + std::to_string(i), std::nullopt);
  EXPECT_EQ(db.conn().query_i64("SELECT COUNT(*) FROM recent_activity"), 200);
  EXPECT_EQ(db.conn().query_i64("SELECT MIN(id) FROM recent_activity"), 2);
  EXPECT_EQ(db.conn().query_i64("SELECT MAX(id) FROM recent_activity"), 201);
  EXPECT_EQ(record_activity(db.conn(), "test", "202", std::nullopt), 202);
  EXPECT_EQ(db.conn().query_i64("SELECT MIN(id) FROM recent_activity"), 3);
}

TEST(Activity, ListsNewestFirstWithLimits) {
  Db db;
  for (int i = 1; i <= 5; ++i) record_activity(db.conn(), "k", "t" + std::to_string(i), std::nullopt);
  // Equal timestamps (all within one second) still order by id.
  db.conn().execute("UPDATE recent_activity SET created_at = '2024-01-01 00:00:00'");
  auto ids = [&](std::int64_t limit) {
    std::vector<std::int64_t> out;
    for (const auto& e : list_activity(db.conn(), limit)) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(20), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(ids(2), (std::vector<std::int64_t>{5, 4}));
  EXPECT_EQ(ids(-1).size(), 5u);  // a negative limit lists every row
  EXPECT_TRUE(ids(0).empty());
}

TEST(Activity, EntryJsonKeyOrderAndNullPayload) {
  Db db;
  auto id = record_activity(db.conn(), "sync", "Received a.jpg from desk", std::nullopt);
  record_activity(db.conn(), "note", "with payload", std::string("{\"x\":1}"));
  // A payload that is not text is listed as null; a row whose title is not text is left out.
  db.conn().execute("INSERT INTO recent_activity (kind, title, payload) VALUES ('odd', 'blob', x'00')");
  db.conn().execute("INSERT INTO recent_activity (kind, title) VALUES ('bad', x'01')");
  // Four rows were written and three come back, newest first: list[0] has the blob payload,
  // list[1] is the note and list[2] is the sync entry whose id was kept.
  auto list = list_activity(db.conn(), 50);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, "odd");
  EXPECT_FALSE(list[0].payload);
  EXPECT_EQ(list[1].payload, "{\"x\":1}");
  Json j = activity_entry_json(list[2]);
  // The timestamp comes from the clock, so it is taken from the row instead of being written out
  // in the expected text.
  std::string created = list[2].created_at;
  EXPECT_EQ(dump_json(j), "{\"id\":" + std::to_string(id) +
                              ",\"kind\":\"sync\",\"title\":\"Received a.jpg from desk\",\"payload\":null,"
                              "\"created_at\":\"" + created + "\"}");
  EXPECT_EQ(created.size(), 19u);  // SQLite's "YYYY-MM-DD HH:MM:SS"
}

// A folder is identified by its library and its exact path. Another library, another letter case
// or a trailing slash each makes a new row.
TEST(WatchFolders, AddIsIdempotentPerLibraryAndPath) {
  Db db;
  auto& c = db.conn();
  c.execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u1', 'A', '/a'), ('u2', 'B', '/b')");
  auto a = add_watch_folder(c, 1, "/photos/In");
  // An unrelated insert in between must not leak its row id into the answer.
  c.execute("INSERT INTO settings (key, value) VALUES ('x.y', 'z')");
  EXPECT_EQ(add_watch_folder(c, 1, "/photos/In"), a);
  auto b = add_watch_folder(c, 2, "/photos/In");
  auto d = add_watch_folder(c, 1, "/photos/in");
  auto e = add_watch_folder(c, 1, "/photos/In/");
  EXPECT_EQ((std::set<std::int64_t>{a, b, d, e}).size(), 4u);

  auto list = list_watch_folders(c);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(dump_json(watch_folder_json(list[0])),
            "{\"id\":" + std::to_string(a) + ",\"library_id\":1,\"path\":\"/photos/In\",\"enabled\":true,\"last_scan\":null}");

  remove_watch_folder(c, d);
  remove_watch_folder(c, 9999);  // nothing to delete: still fine
  EXPECT_EQ(list_watch_folders(c).size(), 3u);

  c.execute("DELETE FROM libraries WHERE id = 2");  // cascades to its watch folders
  for (const auto& w : list_watch_folders(c)) EXPECT_EQ(w.library_id, 1);
  // Of the four rows, d was removed by hand and b went with library 2, which leaves a and e.
  EXPECT_EQ(list_watch_folders(c).size(), 2u);
}

// The insert relies on SQLite enforcing foreign keys on this connection; otherwise the row would
// be stored and FAIL would end the test.
TEST(WatchFolders, UnknownLibraryIsADatabaseError) {
  Db db;
  try {
    add_watch_folder(db.conn(), 424242, "/x");
    FAIL() << "inserted a watch folder for a missing library";
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: FOREIGN KEY constraint failed");
  }
  EXPECT_TRUE(list_watch_folders(db.conn()).empty());
}

}  // namespace
}  // namespace glimmerdeck::diagnostics
