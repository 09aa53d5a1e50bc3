#pragma once
// The cloud providers' policy over the one HTTP client: TLS always, no
// automatic redirects for API calls, the bearer token only to the
// provider's own hosts and never across a redirect, and the test origin
// override.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/provider.h"
#include "http/http.h"

namespace glimmerdeck::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The hosts a provider's token may go to: exact names and dot-suffixes
// (".googleusercontent.com").
struct HostFamily {
  std::vector<std::string> hosts;
  std::vector<std::string> suffixes;
  bool contains(std::string_view host) const;
};

using http::UrlOrigin;
using http::url_origin;

// GLIMMERDECK_CLOUD_ORIGIN when set and its host is 127.0.0.1, ::1 or
// localhost ("http://127.0.0.1:PORT", no trailing slash); any other value is
// ignored with one warning. Read afresh by every call.
std::optional<std::string> cloud_origin_override();
// `production_origin` ("https://api.dropboxapi.com") + `path`, or the
// override origin + `path` when the override is set.
std::string endpoint(std::string_view production_origin, std::string_view path);
// Whether a URL handed out by a service may be fetched with the token: https
// on a host of the family, or anything on the override origin.
bool url_trusted(std::string_view url, const HostFamily& family);
// Whether the cloud policy follows a redirect to `url` (without the token):
// https, or http on a loopback host while the override is set.
bool redirect_allowed(std::string_view url);

// "429 Too Many Requests"; "599 <unknown status code>" for codes without a phrase.
std::string status_text(long code);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  // Sent as "Authorization: Bearer …" only when the URL is trusted for `family`.
  std::optional<std::string> bearer;
  const HostFamily* family = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  Headers headers;  // names lower-cased
  std::optional<std::string> header(std::string_view lower_name) const;
};

// Time limits of every request; tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds total{std::chrono::seconds(180)};  // API and token calls
  std::chrono::milliseconds stall{std::chrono::seconds(180)};  // downloads: no byte for this long
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
};
HttpLimits& http_limits();

// Sends one request and reads the whole body. Throws Other "{transport_prefix}: {curl text}"
// when no response arrives, and the same for a URL the layer refuses (plain
// http off the override origin, a token to a foreign host).
HttpResponse http_send(const HttpRequest& req, std::string_view transport_prefix);

// Throws Other "{prefix} {status text}: {body}" unless the status is 2xx.
void check_status(const HttpResponse& resp, std::string_view prefix);

// application/x-www-form-urlencoded body of the pairs, in order.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// POSTs the pairs as a form (a token endpoint's request) through http_send.
HttpResponse post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                       std::string_view transport_prefix);

// The texts of one download's failures.
struct DownloadTexts {
  std::string transport;  // "{transport}: {curl text}"
  std::string status;     // "{status} {code reason}: {body}"
  std::string read;       // "{read}: {curl text}" when the body breaks off
};

// The shared download procedure: the status is known before `dest` is
// touched; 416 on a resumed request means complete with nothing written; a
// 200 to a ranged request writes from byte 0 (from_start); the body streams
// through a 65,536-byte buffer. Redirects are followed (at most 5) only where
// redirect_allowed says, and never with the token. A failure status or a
// refused URL leaves `dest` as it was.
DownloadResult http_download(HttpRequest req, const std::filesystem::path& dest, std::uint64_t resume_from,
                             bool resumable, const DownloadTexts& texts);

}  // namespace glimmerdeck::cloud
