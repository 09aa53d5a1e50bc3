#pragma once
// A small blocking HTTP client for the sync worker (libcurl stays inside the
// .cpp). Every request has a connect time-out and a stall time-out, and every
// reply body a size cap.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glimmerdeck::sync {

struct HttpReply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpLimits {
  // Connecting, and any stretch without a byte moving, may take this long.
  std::chrono::seconds timeout{8};
  // Whole request, when set (small JSON exchanges).
  std::optional<std::chrono::seconds> total;
  std::uint64_t reply_cap = 16ull << 20;
};

// One request. Throws AppError Other with the client's error text when no
// status arrived (connection, time-out, a reply over its cap).
HttpReply http_request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& header_lines, const std::string* body,
                       const HttpLimits& limits);

// "HTTP 404 Not Found" (or "<unknown status code>" for a code without a phrase).
std::string http_status_text(long status);

}  // namespace glimmerdeck::sync
