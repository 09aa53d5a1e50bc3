/*
 * Keeps a source's download pause as a UTC text in its database row and turns that text back into
 * seconds to wait. Recording adds the wait to the current time, formats the sum and stores it; the
 * query parses the stored text and subtracts the current time. Both directions go through Instant.
 * Recording throws on a time it cannot express, whereas the query treats an unreadable one as no
 * pause.
 */
#include "cloud/rate_limit.h"

#include <fmt/format.h>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

Instant instant_of(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Instant i;
  i.secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Integer division truncates toward zero, so a time before 1970 leaves a negative remainder:
  // -1.5 s gives -1 and -500,000,000, corrected here to secs -2 and nanos 500,000,000.
  if (rem < 0) {
    rem += 1'000'000'000;
    i.secs -= 1;
  }
  i.nanos = static_cast<std::int32_t>(rem);
  return i;
}

std::string rfc3339_utc(Instant t) {
  if (t.secs < util::kIsoMinUnix || t.secs > util::kIsoMaxUnix) throw AppError::other("sleep_until out of range");
  return util::rfc3339_utc(t.secs, static_cast<std::uint32_t>(t.nanos));
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The length is tested before a character is read, and out is written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test has to precede s[4] and the fixed positions after it; 19 characters reach to the
  // end of the seconds.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  // The month is tested before days_in_month uses it as a table index. Second 60 passes, as a leap
  // second.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped without an error, and a shorter fraction is padded
      // below: ".5" becomes 500,000,000.
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; count < 9; ++count) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is local time minus UTC and is subtracted below: 12:00:00+02:00 gives 7200 and so
    // 10:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  util::CivilTime c{y, mo, d, h, mi, se > 59 ? 59 : se};
  Instant i;
  // A leap second is converted as second 59 plus one, so 23:59:60 equals the following midnight.
  i.secs = util::unix_from_civil(c) + (se > 59 ? 1 : 0) - offset;
  i.nanos = static_cast<std::int32_t>(nanos);
  return i;
}

void record_rate_limit(db::Connection& conn, std::int64_t source_id, std::string_view provider, std::int64_t seconds,
                       SystemTime now) {
  Instant t = instant_of(now);
  // Overflow is caught here and the year range in rfc3339_utc, both before the statement runs, so
  // an impossible wait leaves the row as it was.
  if (__builtin_add_overflow(t.secs, seconds, &t.secs)) throw AppError::other("sleep_until out of range");
  const std::string until = rfc3339_utc(t);
  // A source's first 429 inserts a count of 1; the next one conflicts on source_id and raises the
  // same row to 2.
  conn.execute(
      "INSERT INTO rate_limit_state (source_id, provider, sleep_until, last_429_at, consecutive_429s, updated_at)"
      " VALUES (?1, ?2, ?3, datetime('now'), 1, datetime('now'))"
      " ON CONFLICT(source_id) DO UPDATE SET sleep_until = excluded.sleep_until, last_429_at = datetime('now'),"
      " consecutive_429s = rate_limit_state.consecutive_429s + 1, provider = excluded.provider,"
      " updated_at = datetime('now')",
      source_id, provider, until);
}

// The row stays, with its provider and last_429_at; rate_limit_remaining reads the NULL
// sleep_until as no pause.
void clear_rate_limit(db::Connection& conn, std::int64_t source_id) {
  conn.execute(
      "UPDATE rate_limit_state SET sleep_until = NULL, consecutive_429s = 0, updated_at = datetime('now')"
      " WHERE source_id = ?1",
      source_id);
}

std::uint64_t rate_limit_remaining(db::Connection& conn, std::int64_t source_id, SystemTime now) {
  std::optional<std::string> text;
  try {
    auto st = conn.prepare_cached("SELECT sleep_until FROM rate_limit_state WHERE source_id = ?1");
    st->bind(1, source_id);
    if (!st->step()) return 0;
    if (st->column_type(0) != 3 /* SQLITE_TEXT */) return 0;
    text = st->get_text(0);
  } catch (const AppError&) {
    return 0;
  }
  auto until = parse_rfc3339(*text);
  if (!until) return 0;
  const Instant n = instant_of(now);
  std::int64_t ds;
  if (__builtin_sub_overflow(until->secs, n.secs, &ds)) return 0;
  // Truncated toward zero: a part second left counts as nothing.
  if (until->nanos < n.nanos) ds -= 1;
  return ds > 0 ? static_cast<std::uint64_t>(ds) : 0;
}

bool is_rate_limit_error(std::string_view printed) {
  if (printed.find(" 429") != std::string_view::npos) return true;
  return util::ascii_lower(std::string(printed)).find("too many requests") != std::string::npos;
}

}  // namespace glimmerdeck::cloud
