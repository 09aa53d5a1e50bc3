#pragma once
// The sync worker's policy over the one HTTP client: plain http to LAN
// peers, no proxy, no redirects, a connect and stall time-out on every
// request and a size cap on every reply body. A body goes out with exactly
// the headers given (no Content-Type is added to binary bodies).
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
  // Bytes handed over per read from the connection (large for photo bodies).
  std::optional<std::size_t> receive_buffer;
};

// Takes the body of a successful (2xx) reply as it arrives, instead of the
// reply collecting it.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Before the first body byte, with the reply's status and headers; false
  // refuses the body.
  virtual bool open(const HttpReply& head) = 0;
  // The next body bytes; false stops the transfer.
  virtual bool write(const char* data, std::size_t size) = 0;
};

// One request. Throws AppError Other with the client's error text when no
// status arrived (connection, time-out, a reply over its cap). With a `sink`,
// a 2xx reply's body is given to it as it arrives (the reply's `body` stays
// empty; other replies collect theirs), and a transfer the sink refused or
// stopped is no error: the reply returns with its status and headers.
HttpReply http_request(const std::string& method, const std::string& url,
                       const std::vector<std::string>& header_lines, const std::string* body,
                       const HttpLimits& limits, ReplySink* sink = nullptr);

// "HTTP 404 Not Found": the standard phrase, or "<unknown status code>" for a code without one.
std::string http_status_text(long status);

}  // namespace glimmerdeck::sync
