#pragma once
// Small text helpers: UUIDs, hex, time texts, path display text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerdeck::util {

// Version-4 UUID text (lower case, 36 characters) from RAND_bytes.
std::string uuid_v4();
// Whether `s` is a UUID as uuid_v4 writes it: 8-4-4-4-12 lower-case hex digits.
bool is_uuid_text(std::string_view s);
std::string hex_lower(const void* data, std::size_t size);
// Random bytes from the OS CSPRNG.
void random_bytes(void* out, std::size_t size);

// Bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Display text of a path: bytes as UTF-8, invalid sequences replaced.
std::string path_text(const std::filesystem::path& p);

// Civil date helpers (UTC).
struct CivilTime {
  int year, month, day, hour, minute, second;
};
std::int64_t days_from_civil(int y, int m, int d);
CivilTime civil_from_unix(std::int64_t secs);
std::int64_t unix_now();
// "%Y-%m-%dT%H:%M:%S"
std::string iso_seconds(std::int64_t unix_secs);
// RFC 3339 UTC: iso_seconds, then 0, 3, 6 or 9 fraction digits (as few as
// show `nanos` exactly), then "+00:00". `nanos` is below 1e9.
std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos);
// SQLite's "YYYY-MM-DD HH:MM:SS"
std::string sqlite_datetime(std::int64_t unix_secs);
// Parses "YYYY-MM-DDTHH:MM:SS" or "YYYY-MM-DD HH:MM:SS" (optionally with more after) into Unix seconds.
// Lenient on purpose (day 31 of any month, second 60); use parse_iso_strict where only real dates count.
std::optional<std::int64_t> parse_datetime(std::string_view text);

// Exactly "%Y-%m-%dT%H:%M:%S" (19 bytes: four-digit year 0000-9999, 'T',
// nothing before or after) naming a real calendar date-time: months 1-12,
// days of that month (leap years counted), hours 0-23, minutes and seconds 0-59.
std::optional<CivilTime> parse_iso_strict(std::string_view text);
// Seconds since 1970-01-01T00:00:00 of a civil time (negative before it).
std::int64_t unix_from_civil(const CivilTime& c);
// "%Y-%m-%dT%H:%M:%S" of a civil time (years 0000-9999).
std::string iso_text(const CivilTime& c);
// Unix seconds of 0000-01-01T00:00:00 and 9999-12-31T23:59:59, the range of iso_text.
inline constexpr std::int64_t kIsoMinUnix = -62167219200;
inline constexpr std::int64_t kIsoMaxUnix = 253402300799;

std::string trim(std::string_view s);
// Multi-line text (a codec's error buffer) as one line: each line trimmed,
// empty lines dropped, the rest joined with "; ".
std::string one_line(std::string_view s);
// Lower-cases ASCII letters only; other bytes are kept as they are.
std::string ascii_lower(std::string s);

}  // namespace glimmerdeck::util
