/*
 * Carries the providers' requests over the shared HTTP client and decides where a bearer token may
 * go. A request is first turned into the client's form, where the token is attached or the call
 * refused, and then runs under a policy built afresh for it. API calls return the whole body
 * whatever the status, leaving check_status to the caller, while downloads judge the status
 * themselves and stream into a file through a sink. The environment override feeds URL building,
 * trust and policy alike, so the three agree on the test origin.
 */
#include "cloud/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/error.h"
#include "core/logging.h"
#include "http/http.h"
#include "util/text.h"
#include "util/url.h"

namespace glimmerdeck::cloud {

namespace {

// Shared by all threads; the atomic exchange lets just one caller log the warning, although the
// override is read again for each request.
std::atomic<bool> g_override_warned{false};

// The cloud rules: TLS everywhere, plain http only to a loopback origin
// while the test override is set, at most `redirects` redirects on the same
// terms, and the token never carried across one.
http::HttpPolicy cloud_policy(int redirects) {
  http::HttpPolicy p;
  // Read once for both settings, so first requests and redirects follow the same rule.
  const http::PlainHttp plain = cloud_origin_override() ? http::PlainHttp::Loopback : http::PlainHttp::Never;
  p.plain_http = plain;
  p.redirect_plain_http = plain;
  p.max_redirects = redirects;
  p.authorization_follows_redirect = false;
  p.connect = http_limits().connect;
  p.user_agent = "GlimmerDeck";
  return p;
}

// The shared request, with the bearer token only for a URL trusted for the
// request's host family.
http::HttpRequest to_util(const HttpRequest& req, std::string_view prefix) {
  http::HttpRequest out;
  out.method = req.method;
  out.url = req.url;
  out.headers = req.headers;
  if (req.body) out.body = std::string_view(*req.body);
  if (req.bearer) {
    // A token without a host family counts as untrusted. The request is refused outright rather
    // than sent without its token, so a wrong host shows up as a clear error.
    if (!req.family || !url_trusted(req.url, *req.family)) {
      auto o = url_origin(req.url);
      throw AppError::other(
          fmt::format("{}: refusing to send credentials to {}", prefix, o ? o->host : std::string("that host")));
    }
    out.headers.emplace_back("Authorization", "Bearer " + *req.bearer);
  }
  return out;
}

// Adds the caller's prefix to errors the client throws. Failures that come back inside the outcome
// pass through untouched, and http_send and http_download word those themselves.
http::HttpOutcome perform(const http::HttpRequest& req, const http::HttpPolicy& policy, std::string_view prefix,
                          http::HttpSink* sink = nullptr) {
  try {
    return http::http_perform(req, policy, sink);
  } catch (const AppError& e) {
    throw AppError::other(fmt::format("{}: {}", prefix, e.text()));
  }
}

}  // namespace

bool HostFamily::contains(std::string_view host) const {
  // Only the host is lower-cased, so family entries must be written in lower case to match.
  std::string h = util::ascii_lower(std::string(host));
  for (const auto& x : hosts)
    if (h == x) return true;
  // The host must be longer than the suffix: "lh3.googleusercontent.com" (25 characters) is
  // compared from position 3 with the 22 of ".googleusercontent.com", while a host equal to the
  // suffix fails.
  for (const auto& s : suffixes)
    if (h.size() > s.size() && h.compare(h.size() - s.size(), s.size(), s) == 0) return true;
  return false;
}

std::optional<std::string> cloud_origin_override() {
  const char* v = std::getenv("GLIMMERDECK_CLOUD_ORIGIN");
  if (!v || !*v) return std::nullopt;
  std::string text(v);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto o = url_origin(text);
  // Only an origin: nothing after the authority.
  bool bare = o && text.find('/', text.find("://") + 3) == std::string::npos && text.find_first_of("?#") == std::string::npos;
  if (!o || !bare || !http::is_loopback_host(o->host)) {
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
  // The port counts too: a family host on 8443 gets no token.
  return o->scheme == "https" && o->port == 443 && family.contains(o->host);
}

// Asks the client with the policy that downloads use, so the answer cannot drift from what a
// transfer does.
bool redirect_allowed(std::string_view url) { return !http::http_refusal(url, cloud_policy(1), true); }

std::string status_text(long code) { return http::http_status_text(code); }

// One mutable set for the process. Policies copy the values when a request starts, so a change
// affects later requests and not those under way.
HttpLimits& http_limits() {
  static HttpLimits limits;
  return limits;
}

// The name is compared as given, so it must be lower case, as http_send stores them. With repeated
// headers the first one wins.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [n, v] : headers)
    if (n == lower_name) return v;
  return std::nullopt;
}

HttpResponse http_send(const HttpRequest& req, std::string_view transport_prefix) {
  // Zero redirects: an API call goes to the URL it was built for and nowhere else.
  auto policy = cloud_policy(0);
  policy.total = http_limits().total;
  auto out = perform(to_util(req, transport_prefix), policy, transport_prefix);
  // Covers a transfer that failed. An HTTP error status is no failure here and is returned like
  // any other reply.
  if (out.failure) throw AppError::other(fmt::format("{}: {}", transport_prefix, out.failure->text));
  HttpResponse resp;
  resp.status = out.reply.status;
  resp.body = std::move(out.reply.body);
  for (auto& [name, value] : out.reply.headers) resp.headers.emplace_back(util::ascii_lower(name), std::move(value));
  return resp;
}

void check_status(const HttpResponse& resp, std::string_view prefix) {
  if (resp.status >= 200 && resp.status <= 299) return;
  throw AppError::other(fmt::format("{} {}: {}", prefix, status_text(resp.status), util::lossy_utf8(resp.body)));
}

HttpResponse post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields,
                       std::string_view transport_prefix) {
  // No bearer is set, so the host family test does not apply; a token request carries its
  // credentials in the form.
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form_body(fields);
  return http_send(req, transport_prefix);
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  return util::form_encode(fields);
}

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kMaxErrorBody = 64 * 1024;
constexpr int kMaxRedirects = 5;

// Writes a 2xx body into the destination, which is touched only once the
// status is known: appended to for a 206 answer to a resumed request,
// otherwise created or cut to nothing first.
class DestinationSink final : public http::HttpSink {
 public:
  DestinationSink(const std::filesystem::path& dest, std::uint64_t resume_from, bool resumable)
      : dest_(dest), resume_from_(resume_from), resumable_(resumable) {}
  ~DestinationSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool open(const http::HttpReply& head) override {
    // Appending needs all three: an offset, a resumable source and a 206. With offset 1000, a 206
    // adds to the file, whereas a 200 brings the whole content, so the file is cut to nothing and
    // from_start_ is set.
    const bool append = resume_from_ > 0 && resumable_ && head.status == 206;
    from_start_ = resume_from_ > 0 && !append;
    // Append mode leaves out O_CREAT: if the partial file has vanished, opening fails instead of
    // creating a file that lacks its beginning.
    const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : (O_CREAT | O_TRUNC));
    fd_ = ::open(dest_.c_str(), flags, 0644);
    if (fd_ < 0) {
      error_ = fmt::format("{}: {}", append ? "open dest" : "create dest", std::strerror(errno));
      return false;
    }
    return true;
  }

  bool write(const char* data, std::size_t len) override {
    std::size_t off = 0;
    // write may take fewer bytes than offered or be interrupted by a signal, so it repeats from
    // the offset reached until the block is out.
    while (off < len) {
      ssize_t w = ::write(fd_, data + off, len - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = fmt::format("write dest: {}", std::strerror(errno));
        return false;
      }
      off += static_cast<std::size_t>(w);
    }
    // Counts this response alone; bytes from an earlier, resumed attempt are not included.
    written_ += len;
    return true;
  }

  // Closes the file; throws "write dest: {}" when that fails.
  void finish() {
    if (fd_ < 0) return;
    const int fd = fd_;
    // Cleared before closing, so the destructor does not close the descriptor again even when
    // close fails and the throw below unwinds.
    fd_ = -1;
    if (::close(fd) != 0) throw AppError::other(fmt::format("write dest: {}", std::strerror(errno)));
  }

  const std::optional<std::string>& error() const { return error_; }
  std::uint64_t written() const { return written_; }
  bool from_start() const { return from_start_; }

 private:
  // A reference, so the path must outlive the sink; http_download holds both for the whole
  // transfer.
  const std::filesystem::path& dest_;
  std::uint64_t resume_from_;
  bool resumable_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  bool from_start_ = false;
  std::optional<std::string> error_;
};

}  // namespace

DownloadResult http_download(HttpRequest req, const std::filesystem::path& dest, std::uint64_t resume_from,
                             bool resumable, const DownloadTexts& texts) {
  // An offset of 1000 becomes "bytes=1000-", everything from byte 1000 on. With offset 0 no range
  // is sent and the whole file is requested.
  if (resumable && resume_from > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", resume_from));
  auto policy = cloud_policy(kMaxRedirects);
  policy.stall = http_limits().stall;
  policy.receive_buffer = kChunk;
  policy.error_body_kept = kMaxErrorBody;
  DestinationSink sink(dest, resume_from, resumable);
  auto out = perform(to_util(req, texts.transport), policy, texts.transport, &sink);
  // Tested before the client's own failure, so a full disk is reported as such and not as a broken
  // transfer.
  if (sink.error()) throw AppError::other(*sink.error());
  if (out.failure) {
    using K = http::HttpFailure::Kind;
    // Each kind gets the caller's matching text: a body that broke off uses `read`, a request that
    // was refused or got no answer uses `transport`, and a redirect chain that is too long is
    // reported by its last status with an empty body.
    switch (out.failure->kind) {
      case K::TooManyRedirects:
        throw AppError::other(fmt::format("{} {}: {}", texts.status, status_text(out.reply.status), ""));
      case K::Body:
      case K::TooLarge: throw AppError::other(fmt::format("{}: {}", texts.read, out.failure->text));
      case K::Refused:
      case K::Transport: throw AppError::other(fmt::format("{}: {}", texts.transport, out.failure->text));
    }
  }
  const long status = out.reply.status;
  DownloadResult r;
  // Set at the start because the returns below are both finished downloads; other endings throw.
  r.complete = true;
  if (resumable && status == 416) return r;  // the range starts at the end: nothing more to fetch
  if (status < 200 || status > 299)
    throw AppError::other(
        fmt::format("{} {}: {}", texts.status, status_text(status), util::lossy_utf8(out.reply.body)));
  // Closing can reveal a write error the system had held back, so it must succeed before the
  // result reports the bytes as written.
  sink.finish();
  r.bytes_written = sink.written();
  r.from_start = sink.from_start();
  return r;
}

}  // namespace glimmerdeck::cloud
