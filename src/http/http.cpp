#include "http/http.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/error.h"
#include "util/text.h"

namespace glimmerdeck::http {

namespace {

struct ReasonEntry {
  long code;
  const char* phrase;
};
constexpr ReasonEntry kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"}, {200, "OK"},
    {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
    {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"},
    {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header with a line break would start a header of its own.
bool header_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool scheme_allowed(const UrlOrigin& o, const HttpPolicy& policy, PlainHttp plain) {
  if (o.scheme == "https") return policy.https;
  switch (plain) {
    case PlainHttp::Never: return false;
    case PlainHttp::Loopback: return is_loopback_host(o.host);
    case PlainHttp::Anywhere: return true;
  }
  return false;
}

struct Easy {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  char err[CURL_ERROR_SIZE] = {};
  Easy() {
    global_init();
    h = curl_easy_init();
    if (!h) throw AppError::other("http client: curl_easy_init failed");
  }
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  std::string error_text(CURLcode rc) const { return err[0] ? std::string(err) : std::string(curl_easy_strerror(rc)); }
};

// One hop's state, shared by libcurl's callbacks.
struct Hop {
  CURL* h = nullptr;
  const HttpPolicy* policy = nullptr;
  HttpSink* sink = nullptr;
  HttpOutcome* out = nullptr;
  bool follow_redirects = false;
  bool in_head = false;
  bool has_location = false;
  bool redirecting = false;  // this hop answered with a redirect that will be followed
  bool streaming = false;
  bool success = false;
  std::uint64_t received = 0;
  bool too_large = false;
};

// The end of a reply head: an interim reply waits for the next head, a
// followed redirect drops its body, and the final reply decides where its
// body goes before any of it is read.
bool head_done(Hop& hop) {
  long status = 0;
  curl_easy_getinfo(hop.h, CURLINFO_RESPONSE_CODE, &status);
  hop.out->reply.status = status;
  if (status < 200) return true;
  if (hop.follow_redirects && is_redirect(status) && hop.has_location) {
    hop.redirecting = true;
    return true;
  }
  hop.out->head_received = true;
  hop.success = status >= 200 && status <= 299;
  if (hop.success && hop.sink) {
    hop.streaming = true;
    if (!hop.sink->open(hop.out->reply)) {
      hop.out->stopped = true;
      return false;
    }
  } else if (!hop.success && !hop.policy->read_error_bodies) {
    hop.out->stopped = true;
    return false;
  } else if (hop.success) {
    // A declared length within the cap sizes the body once (multi-megabyte
    // photos would otherwise be copied as the buffer grows).
    if (auto len = hop.out->reply.header("content-length")) {
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      if (ec == std::errc() && p == len->data() + len->size() && n <= hop.policy->body_cap)
        hop.out->reply.body.reserve(static_cast<std::size_t>(n));
    }
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    hop.in_head = true;
    hop.has_location = false;
    hop.out->reply.headers.clear();  // a new head (after an interim one)
    return len;
  }
  if (!hop.in_head) return len;  // trailers
  if (line == "\r\n" || line == "\n") {
    hop.in_head = false;
    return head_done(hop) ? len : 0;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    if (util::ascii_lower(name) == "location") hop.has_location = true;
    hop.out->reply.headers.emplace_back(std::move(name), util::trim(line.substr(colon + 1)));
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t len = size * n;
  if (hop.redirecting || !hop.out->head_received) return len;
  if (hop.received + len > hop.policy->body_cap) {
    hop.too_large = true;
    return 0;
  }
  hop.received += len;
  if (hop.streaming) {
    if (!hop.sink->write(data, len)) {
      hop.out->stopped = true;
      return 0;
    }
    return len;
  }
  std::string& body = hop.out->reply.body;
  const std::size_t keep = hop.success ? len : std::min(len, hop.policy->error_body_kept - std::min(hop.policy->error_body_kept, body.size()));
  body.append(data, keep);
  return len;
}

void set_request(Easy& e, const HttpRequest& req, const HttpPolicy& policy, std::chrono::milliseconds total) {
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.err);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are checked hop by hop here
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connect.count()));
  if (total.count() > 0) curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (policy.stall.count() > 0) {
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((policy.stall.count() + 999) / 1000)));
  }
  if (policy.receive_buffer) curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, static_cast<long>(*policy.receive_buffer));
  if (!policy.environment_proxy) curl_easy_setopt(e.h, CURLOPT_PROXY, "");
  if (!policy.user_agent.empty()) curl_easy_setopt(e.h, CURLOPT_USERAGENT, policy.user_agent.c_str());
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (!header_safe(name) || !header_safe(value) || name.empty() || name.find(':') != std::string::npos)
      throw AppError::other("http client: header refused");
    if (util::ascii_lower(name) == "content-type") has_content_type = true;
    // "Name;" sends the header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  // libcurl would add "Expect: 100-continue" to larger bodies and a form
  // Content-Type to every body; a request carries only what its caller set.
  e.headers = curl_slist_append(e.headers, "Expect:");
  if (req.body) {
    if (!has_content_type) e.headers = curl_slist_append(e.headers, "Content-Type:");
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else {
    // A POST without a body goes out without one (no Content-Type either).
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
}

}  // namespace

std::optional<std::string> http_refusal(std::string_view url, const HttpPolicy& policy, bool redirect) {
  auto o = url_origin(url);
  if (!o) return std::string("unsupported URL");
  if (!scheme_allowed(*o, policy, redirect ? policy.redirect_plain_http : policy.plain_http))
    return fmt::format("{} refused for {}", o->scheme == "https" ? "https" : "plain http", o->host);
  if (policy.host_allowed && !policy.host_allowed(*o)) return fmt::format("host {} refused", o->host);
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  std::string h = util::ascii_lower(std::string(host));
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlOrigin o;
  o.scheme = util::ascii_lower(std::string(url.substr(0, sep)));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = util::ascii_lower(std::string(authority.substr(1, close - 1)));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    o.host = util::ascii_lower(std::string(authority.substr(0, colon)));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (o.host.empty()) return std::nullopt;
  o.port = o.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    int p = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
      if (p > 65535) return std::nullopt;
    }
    o.port = p;
  }
  return o;
}

std::string http_status_text(long code) {
  for (const auto& r : kReasons)
    if (r.code == code) return fmt::format("{} {}", code, r.phrase);
  return fmt::format("{} <unknown status code>", code);
}

std::optional<std::string> HttpReply::header(std::string_view name) const {
  const std::string want = util::ascii_lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (util::ascii_lower(k) == want) return v;
  return std::nullopt;
}

HttpOutcome http_perform(const HttpRequest& request, const HttpPolicy& policy, HttpSink* sink) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + policy.total;
  HttpRequest req = request;
  HttpOutcome out;
  for (int hops = 0;; ++hops) {
    out = HttpOutcome{};
    out.reply.url = req.url;
    if (auto why = http_refusal(req.url, policy, hops > 0)) {
      out.failure = HttpFailure{HttpFailure::Kind::Refused, hops > 0 ? std::string("redirect refused") : *why};
      return out;
    }
    std::chrono::milliseconds left{0};
    if (policy.total.count() > 0) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        out.failure = HttpFailure{HttpFailure::Kind::Transport, "Operation timed out"};
        return out;
      }
    }
    Easy e;
    set_request(e, req, policy, left);
    Hop hop;
    hop.h = e.h;
    hop.policy = &policy;
    hop.sink = sink;
    hop.out = &out;
    hop.follow_redirects = policy.max_redirects > 0;
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &hop);
    const CURLcode rc = curl_easy_perform(e.h);
    if (hop.too_large) {
      out.failure = HttpFailure{HttpFailure::Kind::TooLarge, fmt::format("body larger than {} bytes", policy.body_cap)};
      return out;
    }
    if (out.stopped) return out;
    if (rc != CURLE_OK) {
      out.failure = HttpFailure{out.head_received ? HttpFailure::Kind::Body : HttpFailure::Kind::Transport,
                                e.error_text(rc)};
      return out;
    }
    if (!hop.redirecting) {
      // A head without a body line (HEAD, or a server that closed at once)
      // still decides.
      if (!out.head_received) {
        curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &out.reply.status);
        hop.in_head = false;
        if (!head_done(hop)) return out;
      }
      return out;
    }
    if (hops >= policy.max_redirects) {
      out.failure = HttpFailure{HttpFailure::Kind::TooManyRedirects,
                                fmt::format("Maximum ({}) redirects followed", policy.max_redirects)};
      return out;
    }
    char* location = nullptr;
    curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location);
    if (!location) return out;  // nothing to follow: the redirect is the answer
    std::string next(location);
    const auto from = url_origin(req.url);
    const auto to = url_origin(next);
    const bool same_origin = from && to && *from == *to;
    if (!(policy.authorization_follows_redirect && same_origin)) {
      std::erase_if(req.headers, [](const auto& h) { return util::ascii_lower(h.first) == "authorization"; });
    }
    const long status = out.reply.status;
    if ((status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.reset();
      std::erase_if(req.headers, [](const auto& h) { return util::ascii_lower(h.first) == "content-type"; });
    }
    req.url = std::move(next);
  }
}

}  // namespace glimmerdeck::http
