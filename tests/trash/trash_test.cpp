/*
 * Runs the trash functions against a fresh on-disk database for each test. Photos are inserted as
 * bare rows, moved to the trash at a fixed or the current time, then restored, emptied or purged,
 * and the outcome is read back from deleted_at and the row count. The fixture helpers lock the
 * shared connection themselves, so a test gives up its own guard before calling one and retakes it
 * for the next trash call.
 */
#include <gtest/gtest.h>

#include "db/connection.h"
#include "support/temp_home.h"
#include "trash/trash.h"
#include "util/text.h"

using namespace glimmerdeck;

namespace {

// Members are destroyed in reverse order, so the database handle goes before the directory that
// holds its file.
struct TrashFixture : ::testing::Test {
  testkit::TempDir dir;
  db::DbHandle handle = db::open_database(dir.path() / "t.db");
  std::int64_t library = 0;

  void SetUp() override {
    auto conn = handle->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('lib', 'L', '/p')");
    library = conn->last_insert_rowid();
  }
  // A parent id makes the row a virtual copy: is_virtual comes from parent.has_value(), so the two
  // columns cannot disagree.
  std::int64_t add(const std::string& name, std::optional<std::int64_t> parent = std::nullopt) {
    auto conn = handle->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, parent_photo_id, is_virtual) "
        "VALUES (?1, ?2, ?3, ?3, 1, 0, ?4, ?5)",
        util::uuid_v4(), library, "/p/" + name, parent, parent.has_value());
    return conn->last_insert_rowid();
  }
  std::optional<std::string> deleted_at(std::int64_t id) {
    auto conn = handle->lock();
    return conn->query_opt_text("SELECT deleted_at FROM photos WHERE id = ?1", id);
  }
  std::int64_t count() {
    auto conn = handle->lock();
    return conn->query_i64("SELECT COUNT(*) FROM photos");
  }
};

std::int64_t at(const char* text) { return *util::parse_datetime(text); }

}  // namespace

TEST_F(TrashFixture, MoveRestoreAndEmpty) {
  std::int64_t a = add("a.jpg"), b = add("b.jpg"), c = add("c.jpg");
  auto conn = handle->lock();
  // 9999 names no photo and must not make the call fail.
  trash::move_to_trash(*conn, {a, b, 9999}, at("2024-03-01T10:00:00"));
  conn.unlock();
  EXPECT_EQ(deleted_at(a), "2024-03-01T10:00:00");
  EXPECT_EQ(deleted_at(c), std::nullopt);
  conn.relock();
  // Trashing again renews the time; the real clock writes the fixed-width form.
  const std::int64_t before = util::unix_now();
  trash::move_to_trash(*conn, {b});
  const std::int64_t after = util::unix_now();
  // c was never trashed, so restoring it has to change nothing.
  trash::restore_from_trash(*conn, {a, c});
  trash::move_to_trash(*conn, {});
  conn.unlock();
  EXPECT_EQ(deleted_at(a), std::nullopt);
  EXPECT_EQ(deleted_at(c), std::nullopt);
  ASSERT_TRUE(deleted_at(b));
  EXPECT_EQ(deleted_at(b)->size(), 19u);
  // A text that does not parse becomes 0 and fails the lower bound below.
  const std::int64_t stored = util::parse_datetime(*deleted_at(b)).value_or(0);
  EXPECT_GE(stored, before);
  EXPECT_LE(stored, after);

  conn.relock();
  // Only b is left in the trash, so the second call finds nothing.
  EXPECT_EQ(trash::empty_trash_now(*conn), 1);
  EXPECT_EQ(trash::empty_trash_now(*conn), 0);
  conn.unlock();
  EXPECT_EQ(count(), 2);
}

TEST_F(TrashFixture, EmptyingCountsOnlyDirectRowsAndTakesVirtualCopiesAlong) {
  std::int64_t parent = add("p.jpg");
  add("p.jpg#1", parent);
  add("p.jpg#2", parent);
  add("other.jpg");
  auto conn = handle->lock();
  trash::move_to_trash(*conn, {parent});
  // The result counts the parent alone, yet three rows go and only other.jpg stays.
  EXPECT_EQ(trash::empty_trash_now(*conn), 1);
  conn.unlock();
  EXPECT_EQ(count(), 1);
}

TEST_F(TrashFixture, PurgeIsStrictlyAfterThirtyDays) {
  std::int64_t a = add("a.jpg"), b = add("b.jpg"), kept_outside = add("c.jpg");
  auto conn = handle->lock();
  trash::move_to_trash(*conn, {a}, at("2024-03-01T10:00:00"));
  trash::move_to_trash(*conn, {b}, at("2024-03-05T00:00:00"));
  // Exactly 30 days after a was trashed it still stays; one second later it goes. b has been there
  // only 26 days.
  EXPECT_EQ(trash::purge_expired_trash(*conn, at("2024-03-31T10:00:00")), 0);
  EXPECT_EQ(trash::purge_expired_trash(*conn, at("2024-03-31T10:00:01")), 1);
  conn.unlock();
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(deleted_at(b));
  EXPECT_FALSE(deleted_at(kept_outside));
}
