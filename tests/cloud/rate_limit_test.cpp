// The per-source 429 pause: its text form, its parsing, and the three
// operations on rate_limit_state.
#include <gtest/gtest.h>

#include "cloud/rate_limit.h"
#include "support/temp_home.h"

namespace glimmerdeck::cloud {
namespace {

using namespace std::chrono;

// The sum is converted without a cast, so SystemTime must be able to hold nanoseconds.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) { return SystemTime(seconds(secs) + nanoseconds(nanos)); }

TEST(RateLimit, SleepUntilText) {
  // The fraction takes 0, 3, 6 or 9 digits, the shortest width that loses nothing. 123456700 ns
  // therefore needs all nine, trailing zeros included.
  struct Case {
    std::int64_t nanos;
    const char* text;
  } cases[] = {{0, "2025-03-01T12:00:30+00:00"},
               {123000000, "2025-03-01T12:00:30.123+00:00"},
               {123456000, "2025-03-01T12:00:30.123456+00:00"},
               {123456700, "2025-03-01T12:00:30.123456700+00:00"},
               {1, "2025-03-01T12:00:30.000000001+00:00"}};
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(instant_of(at(1740830430, c.nanos))), c.text);
}

TEST(RateLimit, ParsingAndRemaining) {
  testkit::TempDir dir;
  db::DbHandle db = db::open_database(dir.path() / "l.db");
  auto conn = db->lock();
  // The database is new, so this row gets id 1, which the sources row and later statements use as
  // a literal.
  conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', '/p')");
  conn->execute("INSERT INTO sources (uuid, library_id, provider, display_name) VALUES ('s', 1, 'dropbox', 'D')");
  const SystemTime now = at(1740830400, 500000000);  // 2025-03-01T12:00:00.5Z
  // Replaces the single row of source 1 each time, so every case is judged on its own text.
  auto remaining_for = [&](const std::optional<std::string>& text) {
    conn->execute("INSERT OR REPLACE INTO rate_limit_state (source_id, provider, sleep_until) VALUES (1, 'x', ?1)", text);
    return rate_limit_remaining(*conn, 1, now);
  };
  // The wait is the difference in whole seconds, after the offset is applied: 13:00:10+01:00 is
  // 12:00:10Z, which is 9.5 s after now and gives 9. Text that does not parse counts as no pause,
  // so a bad row cannot hold a source back.
  struct Case {
    std::optional<std::string> text;
    std::uint64_t want;
  } cases[] = {
      {"2025-03-01T12:00:30.5+00:00", 30},
      {"2025-03-01T12:00:30.4+00:00", 29},  // truncated toward zero
      {"2025-03-01T12:00:01.3Z", 0},        // 0.8 s left counts as over
      {"2025-03-01T13:00:10+01:00", 9},
      {"2025-03-01T11:00:10-01:00", 9},
      {"2025-03-01T12:00:10z", 9},
      {"2025-03-01T11:59:00Z", 0},
      {"9999-12-31T23:59:59Z", 253402300799 - 1740830400 - 1},
      {"2025-03-01 12:00:30", 0},  // the database's own shape has no offset
      {"garbage", 0},
      {"2025-02-30T12:00:30Z", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(remaining_for(c.text), c.want) << c.text.value_or("NULL");
  // A source without a row has no pause.
  EXPECT_EQ(rate_limit_remaining(*conn, 2, now), 0u);
}

TEST(RateLimit, RecordAndClear) {
  testkit::TempDir dir;
  db::DbHandle db = db::open_database(dir.path() / "l.db");
  auto conn = db->lock();
  conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', '/p')");
  conn->execute("INSERT INTO sources (uuid, library_id, provider, display_name) VALUES ('s', 1, 'dropbox', 'D')");
  const SystemTime t0 = at(1740830400, 250000000);
  record_rate_limit(*conn, 1, "dropbox", 30, t0);
  EXPECT_EQ(conn->query_opt_text("SELECT sleep_until FROM rate_limit_state WHERE source_id = 1"),
            "2025-03-01T12:00:30.250+00:00");
  EXPECT_EQ(conn->query_i64("SELECT consecutive_429s FROM rate_limit_state"), 1);
  EXPECT_EQ(rate_limit_remaining(*conn, 1, t0), 30u);
  // The second hit updates the same row: the counter goes up, and the provider is overwritten even
  // by an empty text.
  record_rate_limit(*conn, 1, "", 30, t0 + seconds(10));
  EXPECT_EQ(conn->query_i64("SELECT consecutive_429s FROM rate_limit_state"), 2);
  EXPECT_EQ(conn->query_opt_text("SELECT provider FROM rate_limit_state"), "");
  // The pause runs 30 s from the latest hit, to t0 + 40 s; the earlier pause is not added on top.
  EXPECT_EQ(rate_limit_remaining(*conn, 1, t0 + seconds(10)), 30u);
  clear_rate_limit(*conn, 1);
  // Clearing keeps the row and resets it, so a later hit counts from one again.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM rate_limit_state WHERE sleep_until IS NULL AND consecutive_429s = 0"), 1);
  // Clearing a source that has no row must not create one.
  clear_rate_limit(*conn, 2);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM rate_limit_state"), 1);
  conn->execute("DELETE FROM sources");
  // The pause row goes with its source through the foreign key.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM rate_limit_state"), 0);
}

TEST(RateLimit, ErrorTexts) {
  // 429 has to stand as a number of its own, so "a429", "b1429" and "x4290" do not match, while
  // the phrase is matched in any case. The first two texts have the form the providers give their
  // failures.
  struct Case {
    const char* text;
    bool limited;
  } cases[] = {
      {"Other: dropbox download 429 Too Many Requests: slow down", true},
      {"Other: onedrive delta 429 Too Many Requests: {}", true},
      {"Other: TOO many Requests here", true},
      {"Other: error a429 b1429", false},
      {"Other:x4290", false},
      {"Other: dropbox download 503 Service Unavailable: x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rate_limit_error(c.text), c.limited) << c.text;
}

}  // namespace
}  // namespace glimmerdeck::cloud
