#pragma once
// The per-source download pause after a 429: one row of rate_limit_state.
// Every database operation here runs on a connection whose mutex the caller
// already holds; none locks again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace glimmerdeck::cloud {

using SystemTime = std::chrono::system_clock::time_point;

// An instant as whole UNIX seconds and nanoseconds (far dates do not fit in
// a nanosecond count).
struct Instant {
  std::int64_t secs = 0;
  std::int32_t nanos = 0;  // 0 … 999,999,999
};
Instant instant_of(SystemTime t);

// RFC 3339 in UTC: "2025-03-01T12:00:30.123456700+00:00"; the fraction has
// 3, 6 or 9 digits as the value needs, none when it is zero. Throws Other
// for an instant outside the years 0000-9999.
std::string rfc3339_utc(Instant t);
// RFC 3339 with "Z" or a numeric offset; none when it does not parse.
std::optional<Instant> parse_rfc3339(std::string_view text);

void record_rate_limit(db::Connection& conn, std::int64_t source_id, std::string_view provider, std::int64_t seconds,
                       SystemTime now = std::chrono::system_clock::now());
void clear_rate_limit(db::Connection& conn, std::int64_t source_id);
// Whole seconds left (truncated toward zero); 0 for no row, NULL, unreadable
// text or a past time. Never fails.
std::uint64_t rate_limit_remaining(db::Connection& conn, std::int64_t source_id,
                                   SystemTime now = std::chrono::system_clock::now());
// " 429" anywhere, or "too many requests" in any ASCII case.
bool is_rate_limit_error(std::string_view printed);

}  // namespace glimmerdeck::cloud
