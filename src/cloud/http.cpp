#include "cloud/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/error.h"
#include "core/logging.h"
#include "util/text.h"

namespace glimmerdeck::cloud {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) { return util::ascii_lower(std::string(s)); }

bool is_loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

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
  std::string error_text(CURLcode rc) const {
    if (err[0]) return err;
    return curl_easy_strerror(rc);
  }
};

// A header value with a line break would start a header of its own.
bool header_safe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos; }

struct HeaderSink {
  Headers headers;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->headers.clear();  // a new response (after an interim one)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = lower(line.substr(0, colon));
    std::string value = util::trim(line.substr(colon + 1));
    sink->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

// Sets everything a request shares: URL, method, headers, TLS, limits.
// Throws with `prefix` for a URL this layer refuses.
void prepare(Easy& e, const HttpRequest& req, std::string_view prefix) {
  auto origin = url_origin(req.url);
  if (!origin) throw AppError::other(fmt::format("{}: unsupported URL", prefix));
  // Plain http only while the test origin is set, and only to loopback.
  if (origin->scheme != "https" && !(cloud_origin_override() && is_loopback_host(origin->host)))
    throw AppError::other(fmt::format("{}: plain http refused for {}", prefix, origin->host));
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, e.err);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(http_limits().connect.count()));
  curl_easy_setopt(e.h, CURLOPT_USERAGENT, "GlimmerDeck");
  if (req.body) {
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else {
    // A POST without a body goes out without one, and without a form
    // Content-Type (the content endpoints refuse one).
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // curl would add "Expect: 100-continue" to larger bodies.
  e.headers = curl_slist_append(e.headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    if (!header_safe(name) || !header_safe(value) || name.find(':') != std::string::npos)
      throw AppError::other(fmt::format("{}: header refused", prefix));
    // "Name;" sends the header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  if (req.bearer) {
    if (!req.family || !url_trusted(req.url, *req.family))
      throw AppError::other(fmt::format("{}: refusing to send credentials to {}", prefix, origin->host));
    if (!header_safe(*req.bearer)) throw AppError::other(fmt::format("{}: header refused", prefix));
    std::string line = "Authorization: Bearer " + *req.bearer;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

std::atomic<bool> g_override_warned{false};

}  // namespace

bool HostFamily::contains(std::string_view host) const {
  std::string h = lower(host);
  for (const auto& x : hosts)
    if (h == x) return true;
  for (const auto& s : suffixes)
    if (h.size() > s.size() && h.compare(h.size() - s.size(), s.size(), s) == 0) return true;
  return false;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlOrigin o;
  o.scheme = lower(url.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    o.host = lower(authority.substr(0, colon));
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

std::optional<std::string> cloud_origin_override() {
  const char* v = std::getenv("GLIMMERDECK_CLOUD_ORIGIN");
  if (!v || !*v) return std::nullopt;
  std::string text(v);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto o = url_origin(text);
  // Only an origin: nothing after the authority.
  bool bare = o && text.find('/', text.find("://") + 3) == std::string::npos && text.find_first_of("?#") == std::string::npos;
  if (!o || !bare || !is_loopback_host(o->host)) {
    if (!g_override_warned.exchange(true))
      core::logger("glimmerdeck_lib::cloud")->warn("[cloud] GLIMMERDECK_CLOUD_ORIGIN ignored: only a loopback origin is honoured");
    return std::nullopt;
  }
  return text;
}

std::string endpoint(std::string_view production_origin, std::string_view path) {
  if (auto o = cloud_origin_override()) return *o + std::string(path);
  return std::string(production_origin) + std::string(path);
}

bool url_trusted(std::string_view url, const HostFamily& family) {
  auto o = url_origin(url);
  if (!o) return false;
  if (auto over = cloud_origin_override()) {
    if (auto oo = url_origin(*over); oo && *oo == *o) return true;
  }
  return o->scheme == "https" && o->port == 443 && family.contains(o->host);
}

bool redirect_allowed(std::string_view url) {
  auto o = url_origin(url);
  if (!o) return false;
  if (o->scheme == "https") return true;
  return cloud_origin_override().has_value() && is_loopback_host(o->host);
}

std::string status_text(long code) {
  const char* phrase = reason_phrase(code);
  return fmt::format("{} {}", code, phrase ? phrase : "<unknown status code>");
}

HttpLimits& http_limits() {
  static HttpLimits limits;
  return limits;
}

std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

HttpResponse http_send(const HttpRequest& req, std::string_view transport_prefix) {
  Easy e;
  prepare(e, req, transport_prefix);
  HttpResponse resp;
  HeaderSink sink;
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(http_limits().total.count()));
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &sink);
  CURLcode rc = curl_easy_perform(e.h);
  if (rc != CURLE_OK) throw AppError::other(fmt::format("{}: {}", transport_prefix, e.error_text(rc)));
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.headers = std::move(sink.headers);
  return resp;
}

void check_status(const HttpResponse& resp, std::string_view prefix) {
  if (resp.status >= 200 && resp.status <= 299) return;
  throw AppError::other(fmt::format("{} {}: {}", prefix, status_text(resp.status), util::lossy_utf8(resp.body)));
}

HttpResponse post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                       std::string_view transport_prefix) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_body(fields);
  return http_send(req, transport_prefix);
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  auto enc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body.push_back('&');
    body += enc(k);
    body.push_back('=');
    body += enc(v);
  }
  return body;
}

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kMaxErrorBody = 64 * 1024;
constexpr int kMaxRedirects = 5;

struct DownloadState {
  CURL* h = nullptr;
  const std::filesystem::path* dest = nullptr;
  std::uint64_t resume_from = 0;
  bool resumable = false;
  bool decided = false;
  enum class Mode { File, Discard, ErrorBody } mode = Mode::Discard;
  long status = 0;
  int fd = -1;
  std::uint64_t written = 0;
  bool from_start = false;
  bool complete_without_body = false;
  std::optional<std::string> local_error;  // open/create/write failure
  std::string error_body;

  ~DownloadState() {
    if (fd >= 0) ::close(fd);
  }

  bool is_redirect() const { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

  // Called once the headers are in: chooses where the body goes. Only a
  // success status touches the destination.
  bool decide() {
    decided = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (is_redirect()) {
      mode = Mode::Discard;
      return true;
    }
    if (resumable && status == 416) {
      mode = Mode::Discard;
      complete_without_body = true;
      return true;
    }
    if (status < 200 || status > 299) {
      mode = Mode::ErrorBody;
      return true;
    }
    const bool append = resume_from > 0 && resumable && status == 206;
    from_start = resume_from > 0 && !append;
    int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : (O_CREAT | O_TRUNC));
    fd = ::open(dest->c_str(), flags, 0644);
    if (fd < 0) {
      local_error = fmt::format("{}: {}", append ? "open dest" : "create dest", std::strerror(errno));
      return false;
    }
    mode = Mode::File;
    return true;
  }
};

size_t on_download_body(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  const size_t len = size * n;
  if (!st->decided && !st->decide()) return 0;
  switch (st->mode) {
    case DownloadState::Mode::Discard: return len;
    case DownloadState::Mode::ErrorBody:
      if (st->error_body.size() < kMaxErrorBody) st->error_body.append(data, std::min(len, kMaxErrorBody - st->error_body.size()));
      return len;
    case DownloadState::Mode::File: break;
  }
  size_t off = 0;
  while (off < len) {
    ssize_t w = ::write(st->fd, data + off, len - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      st->local_error = fmt::format("write dest: {}", std::strerror(errno));
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  st->written += len;
  return len;
}

}  // namespace

DownloadResult http_download(HttpRequest req, const std::filesystem::path& dest, std::uint64_t resume_from,
                             bool resumable, const DownloadTexts& texts) {
  if (resumable && resume_from > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", resume_from));
  for (int hop = 0;; ++hop) {
    Easy e;
    prepare(e, req, texts.transport);
    DownloadState st;
    st.h = e.h;
    st.dest = &dest;
    st.resume_from = resume_from;
    st.resumable = resumable;
    HeaderSink sink;
    curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(http_limits().stall.count() / 1000)));
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_download_body);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &sink);
    CURLcode rc = curl_easy_perform(e.h);
    if (st.local_error) throw AppError::other(*st.local_error);
    if (rc != CURLE_OK) {
      if (st.decided) throw AppError::other(fmt::format("{}: {}", texts.read, e.error_text(rc)));
      throw AppError::other(fmt::format("{}: {}", texts.transport, e.error_text(rc)));
    }
    // An empty body still decides (a 2xx creates the file).
    if (!st.decided && !st.decide()) throw AppError::other(*st.local_error);
    if (st.is_redirect()) {
      char* location = nullptr;
      curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location);
      if (!location || hop >= kMaxRedirects)
        throw AppError::other(fmt::format("{} {}: {}", texts.status, status_text(st.status), ""));
      std::string next(location);
      if (!redirect_allowed(next)) throw AppError::other(fmt::format("{}: redirect refused", texts.transport));
      req.url = std::move(next);
      req.bearer.reset();  // the token never follows a redirect
      if (st.status == 303) {
        req.method = "GET";
        req.body.reset();
      }
      continue;
    }
    if (st.mode == DownloadState::Mode::ErrorBody)
      throw AppError::other(fmt::format("{} {}: {}", texts.status, status_text(st.status), util::lossy_utf8(st.error_body)));
    if (st.fd >= 0) {
      int fd = st.fd;
      st.fd = -1;
      if (::close(fd) != 0) throw AppError::other(fmt::format("write dest: {}", std::strerror(errno)));
    }
    DownloadResult r;
    r.bytes_written = st.written;
    r.complete = true;
    r.from_start = st.from_start;
    return r;
  }
}

}  // namespace glimmerdeck::cloud
