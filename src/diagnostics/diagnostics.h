#pragma once
// Diagnostics: where the log is, its last lines, and a problem report posted
// to the endpoint the user configured in `diagnostics.endpoint`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::diagnostics {

// A report carries at most this much of the log.
inline constexpr std::size_t kReportLogBytes = 524288;
inline constexpr std::chrono::milliseconds kReportTimeout{30000};
inline constexpr std::string_view kNoEndpointText =
    "No diagnostics endpoint configured. Set 'diagnostics.endpoint' in Settings, or attach the log file manually "
    "from Settings → Diagnostics → Open log folder.";

// The log file, by the same rule as the logger: <log dir>/glimmerdeck.log.
std::filesystem::path diagnostics_log_file();

// The last `lines` lines of `text` in file order, joined by "\n"; a line ends
// at "\n" (with a "\r" before it dropped), a last unterminated line counts.
std::string last_lines(std::string_view text, std::uint64_t lines);
// Body of diagnostics_log_tail: never fails; an unreadable log gives "".
// Invalid UTF-8 in the file is replaced, not a reason to show nothing.
std::string diagnostics_log_tail(const std::filesystem::path& log_file, std::uint64_t lines);

// The end of `bytes`, at most `cap` bytes, starting at a character boundary.
std::string_view tail_at_char_boundary(std::string_view bytes, std::size_t cap);
// The log tail of a report (at most kReportLogBytes of valid UTF-8), or
// nullopt when the file cannot be read.
std::optional<std::string> read_log_tail(const std::filesystem::path& log_file, std::size_t cap = kReportLogBytes);

// The report document: app, arch, description, log_tail, os, version.
Json report_body(std::string_view description, std::string_view log_tail);

// "404 Not Found"; "<unknown status code>" as the phrase of a code without one.
std::string status_line_text(long code);

struct ReportOptions {
  std::filesystem::path log_file;  // empty: diagnostics_log_file()
  std::chrono::milliseconds timeout = kReportTimeout;
};

// Body of diagnostics_send_report: reads the endpoint under the connection's
// lock, then posts without holding it. Answers the server's text on 2xx.
std::string send_diagnostics_report(db::SharedConnection& db, std::string_view description, bool include_log,
                                    const ReportOptions& options = {});

}  // namespace glimmerdeck::diagnostics
