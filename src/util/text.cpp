/*
 * Turns raw bytes, times and untidy text into plain strings, and reads some of them back. The
 * calendar code rests on one pair of inverse conversions between a date and a day number counted
 * from 1970-01-01; the formatters go from Unix seconds through civil_from_unix, while the parsers
 * check fixed columns before doing arithmetic. Nothing here keeps state between calls, so the
 * functions can be called in whatever order suits the caller.
 */
#include "util/text.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "core/error.h"

namespace glimmerdeck::util {

void random_bytes(void* out, std::size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) != 1)
    throw AppError::other("random source failed");
}

std::string hex_lower(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high four bits come first: byte 0x3a gives "3a".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // The top four bits become 0100, so the third group starts with '4'. In b[8] the top two bits
  // become 10, so the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = hex_lower(b, 16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Dash positions follow from the groups of 8, 4, 4, 4 and 12. The version and variant digits
    // are not singled out: each lower-case hex digit passes there.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A len of 0 means the byte cannot start a sequence, such as a stray continuation byte. The
    // bounds test must come before the loop, which reads up to p[i + len - 1].
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
          (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        ok = false;
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is given up, so the bytes after it are examined afresh and a valid character
      // there survives. E2 82 41 becomes two U+FFFD followed by "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first to round down: year -1 falls
  // in era -1, which keeps yoe within 0-399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April
  // gives 155 / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4 and doe 135080, so
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civil_from_unix(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // The remainder takes the sign of secs, so times before 1970 borrow a day: -1 becomes day -1
  // with 86399 seconds, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365. On an era's last day, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilTime{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d),
                   static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60)};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

static std::string fmt_civil(std::int64_t secs, char sep) {
  CivilTime c = civil_from_unix(secs);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, sep, c.hour,
                c.minute, c.second);
  return buf;
}

std::string iso_seconds(std::int64_t unix_secs) { return fmt_civil(unix_secs, 'T'); }
std::string sqlite_datetime(std::int64_t unix_secs) { return fmt_civil(unix_secs, ' '); }

std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos) {
  std::string out = iso_seconds(unix_secs);
  if (nanos != 0) {
    // Zero padding to the chosen width keeps the value right: 120000000 gives ".120", and 5000
    // gives ".000005".
    const int digits = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    const std::uint32_t shown = digits == 3 ? nanos / 1'000'000 : digits == 6 ? nanos / 1'000 : nanos;
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%0*u", digits, shown);
    out += buf;
  }
  return out + "+00:00";
}

std::optional<std::int64_t> parse_datetime(std::string_view t) {
  // This check must come first, since the fixed positions below are read without further bounds
  // tests.
  if (t.size() < 19) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    auto r = std::from_chars(t.data() + pos, t.data() + pos + len, out);
    // The whole field has to be consumed; otherwise "1x" would pass as 1.
    return r.ec == std::errc() && r.ptr == t.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // A day past the month's end runs into the next month: 2023-02-31 counts as 2023-03-03. Text
  // after the first 19 bytes is not looked at, so an offset written there does not shift the
  // result.
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

std::optional<CivilTime> parse_iso_strict(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // Digits only: from_chars would also take a sign.
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  CivilTime c{};
  if (!num(0, 4, c.year) || !num(5, 2, c.month) || !num(8, 2, c.day) || !num(11, 2, c.hour) ||
      !num(14, 2, c.minute) || !num(17, 2, c.second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it serves as an index into kDays.
  if (c.month < 1 || c.month > 12) return std::nullopt;
  const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  const int month_days = kDays[c.month - 1] + (c.month == 2 && leap ? 1 : 0);
  if (c.day < 1 || c.day > month_days || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return c;
}

std::int64_t unix_from_civil(const CivilTime& c) {
  return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::string iso_text(const CivilTime& c) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return buf;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Text of whitespace alone ends here, so below both b and e are real positions with b <= e.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string one_line(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    // Without a newline nl is npos, and substr then takes all the rest. Trimming also removes the
    // '\r' of a CRLF ending: "a\r\n\n b" becomes "a; b".
    std::string line = trim(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace glimmerdeck::util
