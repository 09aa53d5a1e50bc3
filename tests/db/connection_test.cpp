#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/error.h"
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

// A writer in another connection commits 1 ms transactions with gaps of
// about 0.1 ms between them (busy-waited, so the gap stays that short). The
// busy handler must catch those gaps: a second connection's 50 immediate
// writes (a little work between each) all get through, none running out of
// the busy time-out, while the first is still writing (it stops once they
// are done, or after 30 s), not only once it stops.
TEST(Connection, WaitingWritersCatchTheGapsOfABusyWriter) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  testkit::TempDir dir;
  const auto path = dir.path() / "busy.db";
  {
    db::Connection c(path);
    db::prepare_connection(c);
    c.execute_batch("CREATE TABLE a (x); CREATE TABLE b (x);");
  }
  std::atomic<bool> stop{false}, writing{false};
  std::atomic<Clock::time_point::rep> a_stopped{0};
  std::thread a([&] {
    db::Connection c(path);
    db::prepare_connection(c);
    const auto end = Clock::now() + 30s;
    while (!stop && Clock::now() < end) {
      c.execute_batch("BEGIN IMMEDIATE");
      c.execute("INSERT INTO a VALUES (1)");
      writing = true;
      std::this_thread::sleep_for(1ms);
      c.execute_batch("COMMIT");
      for (const auto gap_end = Clock::now() + 100us; Clock::now() < gap_end;) {
      }
    }
    a_stopped = Clock::now().time_since_epoch().count();
  });
  while (!writing) std::this_thread::sleep_for(100us);

  db::Connection b(path);
  db::prepare_connection(b);
  std::string failure;
  int done = 0;
  try {
    for (; done < 50; ++done) {
      b.execute_batch("BEGIN IMMEDIATE");
      b.execute("INSERT INTO b VALUES (?1)", done);
      b.execute_batch("COMMIT");
      std::this_thread::sleep_for(2ms);
    }
  } catch (const AppError& e) {
    failure = e.printed();
  }
  const auto b_done = Clock::now().time_since_epoch().count();
  stop = true;
  a.join();
  EXPECT_EQ(done, 50) << failure;
  EXPECT_LT(b_done, a_stopped.load()) << "the writes got through only after the busy writer stopped";
  EXPECT_EQ(b.query_i64("SELECT COUNT(*) FROM b"), 50);
}
