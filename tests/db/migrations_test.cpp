// The migration runner and the behaviour the schema promises: atomic
// migrations, upgrades from older versions, path uniqueness, cascades.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/migrations.h"
#include "support/temp_home.h"

using namespace glimmerdeck;

namespace {

std::unique_ptr<db::Connection> open_plain(const std::filesystem::path& path) {
  auto conn = std::make_unique<db::Connection>(path);
  db::prepare_connection(*conn);
  return conn;
}

std::vector<std::int64_t> versions(db::Connection& conn) {
  std::vector<std::int64_t> out;
  auto st = conn.prepare("SELECT version FROM schema_version ORDER BY version");
  while (st.step()) out.push_back(st.get_i64(0));
  return out;
}

std::string schema_text(db::Connection& conn) {
  std::string out;
  auto st = conn.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  while (st.step()) out += st.get_text(0) + "\n";
  return out;
}

std::int64_t add_library(db::Connection& conn, const std::string& uuid, const std::string& root) {
  conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES (?1, ?2, ?3)", uuid, uuid, root);
  return conn.last_insert_rowid();
}

int insert_photo(db::Connection& conn, const std::string& uuid, std::int64_t lib, const std::string& path,
                 bool ignore = false) {
  std::string sql = ignore ? "INSERT OR IGNORE" : "INSERT";
  sql += " INTO photos (uuid, library_id, path, filename, size_bytes, orientation) VALUES (?1, ?2, ?3, 'f.jpg', 1, 0)";
  return conn.execute(sql, uuid, lib, path);
}

}  // namespace

TEST(Migrations, FailedMigrationLeavesNothingAndRunsAgain) {
  testkit::TempDir dir;
  auto conn = open_plain(dir.path() / "t.db");
  const db::Migration first[] = {{1, "CREATE TABLE a (x INTEGER); INSERT INTO a VALUES (1);"}};
  db::run_migrations(*conn, first);
  const std::string before = schema_text(*conn);

  // Version 2 fails on its last statement, after a table, a row and a column
  // were already made: none of them may survive.
  const char* body =
      "CREATE TABLE b (y INTEGER);"
      "INSERT INTO a VALUES (2);"
      "ALTER TABLE a ADD COLUMN z TEXT;";
  const std::string failing = std::string(body) + "ALTER TABLE a ADD COLUMN z TEXT;";
  const db::Migration broken[] = {first[0], {2, failing.c_str()}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      db::run_migrations(*conn, broken);
      FAIL() << "migration 2 should fail";
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), "Database error: duplicate column name: z");
    }
    EXPECT_EQ(schema_text(*conn), before);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM a"), 1);
    EXPECT_EQ(versions(*conn), (std::vector<std::int64_t>{1}));
    EXPECT_FALSE(conn->in_transaction());
  }

  // The corrected text runs on the untouched database; a leftover table b
  // would make its plain CREATE TABLE fail.
  const db::Migration fixed[] = {first[0], {2, body}};
  db::run_migrations(*conn, fixed);
  EXPECT_EQ(versions(*conn), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM a"), 2);
}

TEST(Migrations, LaterVersionsRunOnAnOlderDatabase) {
  testkit::TempDir dir;
  auto conn = open_plain(dir.path() / "t.db");
  auto all = db::migration_table();
  ASSERT_EQ(all.size(), 19u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].version, static_cast<int>(i) + 1);
    // The runner owns the transaction; a statement of the text's own would
    // commit half a migration.
    std::string text(all[i].sql);
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A trigger's body is written between BEGIN and END of its own.
    for (std::size_t at; (at = text.find("CREATE TRIGGER")) != std::string::npos;) {
      const std::size_t end = text.find("\nEND;", at);
      ASSERT_NE(end, std::string::npos) << "migration " << all[i].version;
      text.erase(at, end + 5 - at);
    }
    for (const char* word : {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "END TRANSACTION"})
      EXPECT_EQ(text.find(word), std::string::npos) << "migration " << all[i].version << ": " << word;
  }

  db::run_migrations(*conn, all.first(10));
  EXPECT_EQ(versions(*conn).size(), 10u);
  // Migration 3 adds columns without IF NOT EXISTS: running it twice would fail.
  db::run_migrations(*conn);
  EXPECT_EQ(versions(*conn).size(), 19u);
  db::run_migrations(*conn);
  EXPECT_EQ(versions(*conn).size(), 19u);
}

TEST(Migrations, UpgradeFrom17BackfillsVolumesAndKeepsUserSettings) {
  testkit::TempDir dir;
  auto conn = open_plain(dir.path() / "t.db");
  auto all = db::migration_table();
  db::run_migrations(*conn, all.first(7));
  // A value the user set before the migration that seeds the key.
  conn->execute("INSERT INTO settings (key, value) VALUES ('sync.enabled', '1')");
  db::run_migrations(*conn, all.first(17));

  auto rooted = add_library(*conn, "lib-a", "/photos/a");
  auto rootless = add_library(*conn, "lib-b", "");
  insert_photo(*conn, "p1", rooted, "/photos/a/1.jpg");
  insert_photo(*conn, "p2", rooted, "/photos/a/2.jpg");
  insert_photo(*conn, "p3", rootless, "/elsewhere/3.jpg");

  db::run_migrations(*conn);
  EXPECT_EQ(conn->query_opt_text("SELECT value FROM settings WHERE key = 'sync.enabled'"), "1");
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM settings"), 38);

  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM library_volumes"), 1);
  auto st = conn->prepare("SELECT id, library_id, root_path, label, is_default, status FROM library_volumes");
  ASSERT_TRUE(st.step());
  const auto volume = st.get_i64(0);
  EXPECT_EQ(st.get_i64(1), rooted);
  EXPECT_EQ(st.get_text(2), "/photos/a");
  EXPECT_EQ(st.get_text(3), "Default volume");
  EXPECT_EQ(st.get_i64(4), 1);
  EXPECT_EQ(st.get_text(5), "unknown");

  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE library_id = ?1 AND volume_id = ?2", rooted, volume), 2);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE library_id = ?1 AND volume_id IS NULL", rootless), 1);
}

TEST(Migrations, PathIsUniqueAmongRealFilesOnly) {
  testkit::TempDir dir;
  auto h = db::open_database(dir.path() / "t.db");
  auto conn = h->lock();
  auto lib = add_library(*conn, "lib", "/p");
  auto other = add_library(*conn, "lib2", "/q");
  ASSERT_EQ(insert_photo(*conn, "p1", lib, "/p/a.jpg"), 1);
  const auto parent = conn->last_insert_rowid();

  // A known file is skipped by INSERT OR IGNORE and refused by a plain INSERT.
  EXPECT_EQ(insert_photo(*conn, "p2", lib, "/p/a.jpg", /*ignore=*/true), 0);
  EXPECT_THROW(insert_photo(*conn, "p3", lib, "/p/a.jpg"), AppError);
  // The same path in another library is another photo.
  EXPECT_EQ(insert_photo(*conn, "p4", other, "/p/a.jpg"), 1);

  // Virtual copies repeat their parent's library and path.
  for (const char* uuid : {"v1", "v2"}) {
    EXPECT_EQ(conn->execute(
                  "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, "
                  "parent_photo_id, is_virtual, virtual_label) VALUES (?1, ?2, '/p/a.jpg', 'a.jpg', 1, 0, ?3, 1, 'copy')",
                  uuid, lib, parent),
              1);
  }
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE library_id = ?1", lib), 3);
  // Deleting the parent takes its virtual copies with it.
  conn->execute("DELETE FROM photos WHERE id = ?1", parent);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE library_id = ?1", lib), 0);
}

TEST(Migrations, DeletesCascadeAndClearAsDeclared) {
  testkit::TempDir dir;
  auto h = db::open_database(dir.path() / "t.db");
  auto conn = h->lock();
  conn->execute_batch(R"sql(
    INSERT INTO libraries (id, uuid, name, root_path) VALUES (1, 'l', 'L', '/r');
    INSERT INTO library_volumes (id, library_id, root_path) VALUES (1, 1, '/r'), (2, 1, '/s');
    INSERT INTO photos (id, uuid, library_id, path, filename, size_bytes, orientation, volume_id)
      VALUES (1, 'p1', 1, '/r/1.jpg', '1.jpg', 1, 0, 1), (2, 'p2', 1, '/s/2.jpg', '2.jpg', 1, 0, 2);
    INSERT INTO exif (photo_id, camera_make) VALUES (1, 'X');
    INSERT INTO tags (id, name) VALUES (1, 'parent'), (2, 'child');
    UPDATE tags SET parent_tag_id = 1 WHERE id = 2;
    INSERT INTO photo_tags (photo_id, tag_id) VALUES (1, 2);
    INSERT INTO photo_location (photo_id, city) VALUES (1, 'C');
    INSERT INTO custom_metadata (photo_id, key, value) VALUES (1, 'k', 'v');
    INSERT INTO watch_folders (library_id, path) VALUES (1, '/r');
    INSERT INTO library_mount_aliases (library_id, current_root) VALUES (1, '/r');
    INSERT INTO sources (id, uuid, library_id, provider, display_name) VALUES (1, 's', 1, 'dropbox', 'D');
    INSERT INTO source_assets (id, source_id, remote_id, filename, photo_id) VALUES (1, 1, 'r1', 'f', 2);
    INSERT INTO download_queue (source_asset_id) VALUES (1);
    INSERT INTO source_albums (source_id, remote_id, name) VALUES (1, 'a', 'A');
    INSERT INTO rate_limit_state (source_id, provider) VALUES (1, 'dropbox');
    INSERT INTO albums (id, uuid, name, cover_photo_id) VALUES (1, 'a1', 'A', 2), (2, 'a2', 'B', NULL);
    UPDATE albums SET parent_id = 1 WHERE id = 2;
    INSERT INTO album_photos (album_id, photo_id) VALUES (1, 2);
    INSERT INTO album_passwords (album_id, hash) VALUES (1, 'h');
    INSERT INTO shared_albums (uuid, album_id, crdt_state, owner_device) VALUES ('sa', 1, x'00', 'd');
    INSERT INTO persons (id, uuid) VALUES (1, 'pa'), (2, 'pb');
    UPDATE persons SET merged_into = 1 WHERE id = 2;
    INSERT INTO faces (photo_id, bbox, confidence, person_id) VALUES (2, '[0,0,1,1]', 0.9, 1);
    INSERT INTO edits (photo_id, version, params_json) VALUES (2, 1, '{}');
    INSERT INTO ai_jobs (photo_id, kind) VALUES (2, 'faces');
  )sql");

  // A volume going away leaves its photos without one.
  conn->execute("DELETE FROM library_volumes WHERE id = 2");
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE id = 2 AND volume_id IS NULL"), 1);
  // A deleted tag frees its children.
  conn->execute("DELETE FROM tags WHERE id = 1");
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM tags WHERE id = 2 AND parent_tag_id IS NULL"), 1);
  // A person still named by merged_into cannot be deleted; the other can, and
  // its faces lose it.
  EXPECT_THROW(conn->execute("DELETE FROM persons WHERE id = 1"), AppError);
  conn->execute("UPDATE persons SET merged_into = NULL WHERE id = 2");
  conn->execute("DELETE FROM persons WHERE id = 1");
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 1);
  // A deleted album takes its members, password and child albums, and leaves
  // its shared album without it.
  conn->execute("DELETE FROM albums WHERE id = 1");
  EXPECT_EQ(conn->query_i64("SELECT (SELECT COUNT(*) FROM albums) + (SELECT COUNT(*) FROM album_photos) + "
                            "(SELECT COUNT(*) FROM album_passwords)"),
            0);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM shared_albums WHERE album_id IS NULL"), 1);

  // A deleted library takes everything that hangs off it.
  conn->execute("DELETE FROM libraries WHERE id = 1");
  for (const char* t : {"photos", "exif", "photo_tags", "photo_location", "custom_metadata", "watch_folders",
                        "library_mount_aliases", "library_volumes", "sources", "source_assets", "download_queue",
                        "source_albums", "rate_limit_state", "faces", "edits", "ai_jobs"})
    EXPECT_EQ(conn->query_i64(std::string("SELECT COUNT(*) FROM ") + t), 0) << t;
}
