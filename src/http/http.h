#pragma once
// The one HTTP client (libcurl stays inside the .cpp). Every caller states
// its rules as an HttpPolicy: which schemes and hosts a request and each
// redirect may reach, whether Authorization may follow a redirect, how big a
// body may grow, the time limits, and where the body goes. The client adds
// no header of its own beyond what libcurl's request line needs (no form
// Content-Type, no "Expect: 100-continue"), and TLS verification is always on.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerdeck::http {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// 127.0.0.0/8, ::1 (any spelling) and "localhost" (any case); IPv6 without brackets.
bool is_loopback_host(std::string_view host);

// Scheme, host and port of an absolute http(s) URL; none for anything else
// (another scheme, no host, user information, a bad port).
struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // the scheme's default when not written
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string http_status_text(long code);

enum class PlainHttp { Never, Loopback, Anywhere };

struct HttpPolicy {
  bool https = true;
  PlainHttp plain_http = PlainHttp::Never;           // the request's own URL
  PlainHttp redirect_plain_http = PlainHttp::Never;  // redirect targets
  // Hosts a request or redirect may reach; empty: any.
  std::function<bool(const UrlOrigin&)> host_allowed;
  // Redirects followed; 0 answers a redirect as it is. 303 (and 301/302 to
  // a POST) continue as GET without the body.
  int max_redirects = 0;
  // Whether an Authorization header goes on to a redirect target on another
  // origin (it always stays on the same origin).
  bool authorization_follows_redirect = false;
  // Body bytes of the final reply; more fails the request (TooLarge).
  std::uint64_t body_cap = std::numeric_limits<std::uint64_t>::max();
  // Bytes of a non-2xx body kept in the reply; the rest is read and dropped.
  std::size_t error_body_kept = std::numeric_limits<std::size_t>::max();
  // Whether a non-2xx body is read at all; false ends the transfer at its head.
  bool read_error_bodies = true;
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds total{0};  // the whole exchange, redirects included; 0: none
  std::chrono::milliseconds stall{0};  // no byte moving for this long (whole seconds, at least 1); 0: none
  std::optional<std::size_t> receive_buffer;
  bool environment_proxy = true;  // false: never through a proxy (LAN peers)
  std::string user_agent;         // empty: none sent
};

// Why `policy` refuses `url` as the request's own URL or (`redirect`) as a
// redirect target; none when it may be fetched.
std::optional<std::string> http_refusal(std::string_view url, const HttpPolicy& policy, bool redirect);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;                    // sent in order; "" values go out empty
  std::optional<std::string_view> body;  // not owned; must outlive the call
};

struct HttpReply {
  long status = 0;
  HttpHeaders headers;  // of the final reply, names as received
  std::string body;     // empty when a sink took it
  std::string url;      // the URL that answered (after redirects)
  // First value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// Takes the body of a 2xx reply as it arrives instead of the reply.
class HttpSink {
 public:
  virtual ~HttpSink() = default;
  // When the final reply's head is in (also for an empty body); false stops
  // the transfer (no error).
  virtual bool open(const HttpReply& head) = 0;
  // The next bytes; false stops the transfer (no error).
  virtual bool write(const char* data, std::size_t size) = 0;
};

struct HttpFailure {
  enum class Kind {
    Refused,           // the policy refused the URL or a redirect target; nothing was sent there
    Transport,         // no final reply head arrived (connect, TLS, time-out, …)
    Body,              // the body broke off or stalled after the head arrived
    TooLarge,          // the body passed body_cap
    TooManyRedirects,  // more than max_redirects
  };
  Kind kind;
  std::string text;  // libcurl's text, or ours for Refused/TooLarge/TooManyRedirects
};

struct HttpOutcome {
  HttpReply reply;
  std::optional<HttpFailure> failure;
  bool head_received = false;  // the final reply's head arrived
  bool stopped = false;        // the sink (or read_error_bodies) ended the transfer
};

// Runs one exchange under `policy`. Never throws for network trouble: the
// outcome says what happened. Throws AppError Other only when the client
// cannot be set up, or for a header holding a line break or NUL.
HttpOutcome http_perform(const HttpRequest& request, const HttpPolicy& policy, HttpSink* sink = nullptr);

}  // namespace glimmerdeck::http
