#include <gtest/gtest.h>

#include "db/connection.h"
#include "support/temp_home.h"

using namespace glimmerdeck;

TEST(Connection, BindReadAndTransactionRollback) {
  testkit::TempDir dir;
  db::Connection conn(dir.path() / "t.db");
  conn.execute_batch("CREATE TABLE t (a INTEGER, b TEXT)");
  conn.execute("INSERT INTO t VALUES (?1, ?2)", std::int64_t{1}, "x");
  {
    db::Transaction tx(conn);
    conn.execute("INSERT INTO t VALUES (?1, ?2)", 2, db::kNull);
    // no commit: rolled back
  }
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM t"), 1);
  auto st = conn.prepare("SELECT b FROM t WHERE a = ?1");
  st.bind(1, 1);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "x");
  EXPECT_THROW(st.get_i64(0), AppError);  // text is not silently converted
  try {
    conn.query_i64("SELECT a FROM t WHERE a = 99");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: Query returned no rows");
  }
}
