#include "diagnostics/diagnostics.h"

#include <curl/curl.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "http/http.h"
#include "util/text.h"

namespace glimmerdeck::diagnostics {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The endpoint as stored, or nullopt when it is missing, not text or empty.
std::optional<std::string> read_endpoint(db::SharedConnection& db) {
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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Only plain web endpoints: a user-entered URL must not reach file:, ftp:,
// smb: or any other protocol the client library happens to speak.
void check_endpoint(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) throw AppError::other("network: out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) throw AppError::other(std::string("network: invalid URL: ") + curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    throw AppError::other("network: invalid URL: no scheme");
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https")
    throw AppError::other("network: unsupported URL scheme \"" + s + "\" (only http and https)");
}

// A report goes to the endpoint the user typed: http or https to any host,
// following up to ten redirects on the same terms, within the report's
// time-out.
http::HttpPolicy report_policy(std::chrono::milliseconds timeout) {
  http::HttpPolicy p;
  p.plain_http = http::PlainHttp::Anywhere;
  p.redirect_plain_http = http::PlainHttp::Anywhere;
  p.max_redirects = 10;
  p.total = timeout;
  return p;
}

}  // namespace

fs::path diagnostics_log_file() { return core::resolve_log_dir() / "glimmerdeck.log"; }

std::string last_lines(std::string_view text, std::uint64_t lines) {
  std::vector<std::string_view> all;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    pos = end + 1;  // past a final "\n" the loop ends: no empty line after it
  }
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
  return last_lines(util::lossy_utf8(*text), lines);
}

std::string_view tail_at_char_boundary(std::string_view bytes, std::size_t cap) {
  if (bytes.size() <= cap) return bytes;
  std::size_t start = bytes.size() - cap;
  // At most three continuation bytes follow a lead byte in valid UTF-8.
  for (int i = 0; i < 3 && start < bytes.size() && is_continuation(static_cast<unsigned char>(bytes[start])); ++i)
    ++start;
  return bytes.substr(start);
}

std::optional<std::string> read_log_tail(const fs::path& log_file, std::size_t cap) {
  auto text = read_file(log_file);
  if (!text) return std::nullopt;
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

std::string status_line_text(long code) { return http::http_status_text(code); }

std::string send_diagnostics_report(db::SharedConnection& db, std::string_view description, bool include_log,
                                    const ReportOptions& options) {
  auto endpoint = read_endpoint(db);
  if (!endpoint) throw AppError::other(std::string(kNoEndpointText));
  fs::path log_file = options.log_file.empty() ? diagnostics_log_file() : options.log_file;
  std::string tail;
  if (include_log) tail = read_log_tail(log_file).value_or(std::string());
  std::string payload = dump_json(report_body(description, tail));

  check_endpoint(*endpoint);
  http::HttpRequest req;
  req.method = "POST";
  req.url = *endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string_view(payload);
  auto out = http::http_perform(req, report_policy(options.timeout));
  if (out.failure && out.failure->kind != http::HttpFailure::Kind::Body)
    throw AppError::other("network: " + out.failure->text);
  const long code = out.reply.status;
  if (code < 200 || code > 299) throw AppError::other("server returned " + status_line_text(code));
  // The status arrived but the body broke off: the report itself was taken.
  if (out.failure) return "report received";
  return util::lossy_utf8(out.reply.body);
}

}  // namespace glimmerdeck::diagnostics
