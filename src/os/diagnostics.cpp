/*
 * Builds a JSON report from a description and, on request, the end of the log, posts it to the
 * endpoint stored in the settings table, and turns the reply into text or an AppError. The
 * endpoint is read first, so a missing one fails before the log is opened or a connection is made.
 * Log bytes are cut to a cap on a character boundary and then repaired to valid UTF-8. During the
 * transfer two curl callbacks share one Exchange, which later decides whether a broken transfer
 * still counts as answered. A separate path returns the last lines of the log by count and sends
 * nothing.
 */
#include "os/diagnostics.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "util/text.h"

namespace glimmerdeck::os {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps byte counts and carriage returns as they are on disk. An empty file gives
// empty text, not nullopt: copying nothing sets the fail bit of ss, not the bad bit of in.
std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// The mask keeps the top two bits, which are 10 in a continuation byte: 0xA9 gives 0x80 and
// matches, the lead byte 0xC3 gives 0xC0 and does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The endpoint as stored, or nullopt when it is missing, not text or empty.
std::optional<std::string> read_endpoint(db::SharedConnection& db) {
  // An AppError from the database counts as "no endpoint", so the caller gives the same message
  // for both.
  try {
    auto conn = db.lock();
    auto st = conn->prepare_cached("SELECT value FROM settings WHERE key = 'diagnostics.endpoint'");
    if (!st->step() || st->column_type(0) != SQLITE_TEXT) return std::nullopt;
    std::string v = st->get_text(0);
    if (v.empty()) return std::nullopt;
    return v;
  } catch (const AppError&) {
    return std::nullopt;
  }
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// call_once makes threads that arrive together wait until the one initialisation has finished.
void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only plain web endpoints: a user-entered URL must not reach file:, ftp:,
// smb: or any other protocol the client library happens to speak.
void check_endpoint(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw AppError::other("network: out of memory");
  // The flag lets schemes unknown to curl parse, so that the test below can refuse them by name.
  // No default scheme is requested, so text without one fails here.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw AppError::other(std::string("network: invalid URL: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    throw AppError::other("network: invalid URL: no scheme");
  // Copied before curl_free, because the error message below still quotes it.
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https")
    throw AppError::other("network: unsupported URL scheme \"" + s + "\" (only http and https)");
}

// Filled by both callbacks while curl_easy_perform runs. After a redirect it describes the newest
// response, since each status line resets it.
struct Exchange {
  std::string body;
  bool headers_done = false;  // the current response's header block has ended
};

// Curl may deliver a body in many pieces, so each is appended. Returning less than was offered
// would make curl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * n);
  return size * n;
}

// Curl passes one whole header line per call, for redirects as well as for the final response.
// With a 302 followed by a 200, headers_done goes false, true, false, true.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->headers_done = false;
    ex->body.clear();  // a body belongs to the last response only
  } else if (line == "\r\n" || line == "\n") {
    ex->headers_done = true;
  }
  return size * n;
}

struct ReasonEntry {
  long code;
  const char* phrase;
};
// Searched from the front by status_line_text, which has its own text for codes not listed here.
constexpr ReasonEntry kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
    {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
    {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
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

}  // namespace

fs::path diagnostics_log_file() { return core::resolve_log_dir() / "glimmerdeck.log"; }

// Splits the text into views and copies just the wanted lines. With lines = 2, "a\r\nb\nc\n" is
// split into a, b and c, first becomes 1, and the result is "b\nc" without a final line end.
std::string last_lines(std::string_view text, std::uint64_t lines) {
  std::vector<std::string_view> all;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // A carriage return is dropped only as part of a line end; an unfinished last line keeps its
    // own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    pos = end + 1;  // past a final "\n" the loop ends: no empty line after it
  }
  // Comparing before subtracting keeps the index from wrapping when more lines are asked for than
  // exist.
  std::size_t first = lines >= all.size() ? 0 : all.size() - static_cast<std::size_t>(lines);
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out.append(all[i]);
  }
  return out;
}

std::string diagnostics_log_tail(const fs::path& log_file, std::uint64_t lines) {
  auto text = read_file(log_file);
  if (!text) return {};
  // The repaired text is a temporary that lives until last_lines has returned its own copy, so the
  // views into it stay valid.
  return last_lines(util::lossy_utf8(*text), lines);
}

// Returns at most cap bytes, moving the start forward rather than back. With cap 4, the six bytes
// of "aé€" give start 2, inside "é"; one step on leaves the three bytes of "€".
std::string_view tail_at_char_boundary(std::string_view bytes, std::size_t cap) {
  if (bytes.size() <= cap) return bytes;
  std::size_t start = bytes.size() - cap;
  // At most three continuation bytes follow a lead byte in valid UTF-8.
  for (int i = 0; i < 3 && start < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[start])); ++i)
    ++start;
  return bytes.substr(start);
}

// The file is read whole before it is cut, so cap bounds the result and not the memory used.
std::optional<std::string> read_log_tail(const fs::path& log_file, std::size_t cap) {
  auto text = read_file(log_file);
  if (!text) return std::nullopt;
  // Cutting comes before the repair, so a character split by the cut is left out instead of
  // turning into a replacement character.
  std::string out = util::lossy_utf8(tail_at_char_boundary(*text, cap));
  // Replacement characters are wider than the bytes they replace; keep the cap.
  while (out.size() > cap) out = std::string(tail_at_char_boundary(out, cap));
  return out;
}

Json report_body(std::string_view description, std::string_view log_tail) {
  Json body = Json::object();
  body["app"] = "glimmerdeck";
  body["arch"] = "x86_64";
  body["description"] = std::string(description);
  body["log_tail"] = std::string(log_tail);
  body["os"] = "windows";
  body["version"] = "0.7.2";
  return body;
}

// 404 gives "404 Not Found", 599 gives "599 <unknown status code>".
std::string status_line_text(long code) {
  for (const auto& r : kReasons)
    if (r.code == code) return std::to_string(code) + " " + r.phrase;
  return std::to_string(code) + " <unknown status code>";
}

std::string send_diagnostics_report(db::SharedConnection& db, std::string_view description, bool include_log,
                                    const ReportOptions& options) {
  auto endpoint = read_endpoint(db);
  if (!endpoint) throw AppError::other(std::string(kNoEndpointText));
  fs::path log_file = options.log_file.empty() ? diagnostics_log_file() : options.log_file;
  std::string tail;
  // An unreadable log does not stop the report; it goes out with an empty log_tail, just as when
  // no log was asked for.
  if (include_log) tail = read_log_tail(log_file).value_or(std::string());
  std::string payload = dump_json(report_body(description, tail));

  check_endpoint(*endpoint);
  ensure_curl_global();
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) throw AppError::other("network: could not create the HTTP client");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
  // A header name with no value tells curl to leave that header out, so a larger body is not held
  // back waiting for a 100 response. The list is released first because append returns the same
  // head, which reset would otherwise free.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // An empty first byte after the transfer means curl wrote no detail, and the generic text for
  // the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, endpoint->c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // check_endpoint sees just the stored URL; this limit also covers the addresses that redirects
  // lead to.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The limit covers the whole transfer, redirects included; 0 would mean no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Curl keeps this pointer without copying, so payload must stay alive and unchanged until the
  // transfer ends.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  // Stays 0 when no response arrived.
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // A transfer that failed after a final status line arrived broke off in
  // the body; a failure while following a redirect is a network failure.
  bool body_failed = rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT ||
                     rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_HTTP2_STREAM;
  // A 200 whose body breaks off counts as answered, and so does a 500, whose status is then
  // reported instead of the network error. A 302 does not, because the final server has not
  // replied yet.
  bool answered = ex.headers_done && code >= 200 && !(code >= 300 && code < 400) && body_failed;
  if (rc != CURLE_OK && !answered) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    throw AppError::other("network: " + text);
  }
  // Also reached by a 3xx that curl had no address to follow for, such as 304.
  if (code < 200 || code > 299) throw AppError::other("server returned " + status_line_text(code));
  // The status arrived but the body broke off: the report itself was taken.
  if (rc != CURLE_OK) return "report received";
  return util::lossy_utf8(ex.body);
}

}  // namespace glimmerdeck::os
