/*
 * Runs a browser sign-in from binding a local port to storing the tokens. authenticate_source
 * loads the source and its credentials and lets the provider authorize; a provider such as
 * OneDrive calls obtain_authorization_code, which binds the listener, makes the PKCE values for
 * its port, opens the URL and waits in catch_oauth_redirect. The provider then trades the code for
 * tokens with the help of parse_token_response and auth_from_token. One PkceParams ties the steps
 * together: its state is checked on the redirect, its verifier and redirect_uri go into the
 * exchange.
 */
#include "cloud/oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "cloud/json_read.h"
#include "cloud/source_assets.h"
#include "core/error.h"
#include "core/logging.h"
#include "platform/open_url.h"
#include "cloud/token_store.h"
#include "util/base64.h"
#include "util/text.h"
#include "util/tracked_json.h"
#include "util/url.h"

namespace glimmerdeck::cloud {

std::string random_unreserved(std::size_t count) {
  // 198 = 3 × 66: bytes at or above it are drawn again, so every character
  // keeps the same chance.
  constexpr unsigned kLimit = 3 * 66;
  std::string out;
  out.reserve(count);
  unsigned char buf[64];
  // One buffer may not be enough, since 58 of the 256 byte values are skipped; the loop draws more
  // until count is reached. Byte 66 gives index 0, "A"; byte 197 gives index 65, "~"; byte 198 is
  // dropped.
  while (out.size() < count) {
    util::random_bytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kUnreserved[b % 66]);
      if (out.size() == count) break;
    }
  }
  return out;
}

// The port must be that of a listener already bound, because it becomes part of redirect_uri. The
// hash is taken over the verifier's characters as sent, not over decoded bytes; its 32 bytes make
// 43 characters without padding.
PkceParams make_pkce(int port) {
  PkceParams p;
  p.verifier = random_unreserved(64);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
  p.challenge = util::base64_encode(digest, sizeof digest, util::kBase64UrlUnpadded);
  p.state = random_unreserved(32);
  p.redirect_uri = fmt::format("http://127.0.0.1:{}/callback", port);
  return p;
}

OAuthListener::~OAuthListener() { close(); }

// Resetting fd_ makes a second call harmless: catch_oauth_redirect closes the listener early and
// the destructor then finds nothing to close.
void OAuthListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Each port gets a fresh socket, closed again if any of the three calls fails, before the next
// port is tried. getsockname writes the real port back into addr, which matters for port 0: the
// listener then reports the number the system chose, not 0.
OAuthListener bind_oauth_listener(int first, int last) {
  for (int port = first; port <= last; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      return OAuthListener(fd, ntohs(addr.sin_port));
    ::close(fd);
  }
  throw AppError::other(fmt::format("all OAuth callback ports busy ({}-{})", first, last));
}

// Returns a reference to one process-wide value, so an assignment through it affects every later
// wait; catch_oauth_redirect copies it once at its start.
std::chrono::milliseconds& oauth_wait_limit() {
  static std::chrono::milliseconds limit = std::chrono::minutes(5);
  return limit;
}

namespace {

constexpr std::size_t kReadLimit = 4096;
constexpr int kReadTimeoutSeconds = 10;

constexpr std::string_view kPageTemplateHead =
    "<!doctype html><html><head><meta charset=utf-8><title>GlimmerDeck</title><style>body{font-family:-apple-system,"
    "Segoe UI,sans-serif;background:#0a0a0c;color:#f5f5f7;display:flex;align-items:center;justify-content:center;"
    "height:100vh;margin:0}div{text-align:center;font-size:18px;line-height:1.5}</style></head><body><div>";
constexpr std::string_view kPageTemplateTail = "</div></body></html>";

// Owns the accepted connection, so that the many throws in catch_oauth_redirect close it too.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Content-Length has to count bytes, not characters. body.size() does so, which matters for the
// messages' UTF-8: the check mark alone takes three bytes.
std::string oauth_page_response(std::string_view message) {
  std::string body;
  body.reserve(kPageTemplateHead.size() + message.size() + kPageTemplateTail.size());
  body.append(kPageTemplateHead).append(message).append(kPageTemplateTail);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// MSG_NOSIGNAL turns a browser that has already hung up into an ignored error; without it the
// write could raise SIGPIPE and end the process.
void write_oauth_page(int fd, std::string_view message) {
  const std::string resp = oauth_page_response(message);
  // One write; a failure is of no consequence to the sign-in.
  [[maybe_unused]] ssize_t n = ::send(fd, resp.data(), resp.size(), MSG_NOSIGNAL);
}

std::string catch_oauth_redirect(OAuthListener& listener, std::string_view expected_state) {
  // Closes the listener on return and on every throw, which frees the port. Being declared before
  // conn, it is destroyed after it.
  struct CloseListener {
    OAuthListener& l;
    ~CloseListener() { l.close(); }
  } closer{listener};

  pollfd pfd{listener.fd(), POLLIN, 0};
  const auto limit = oauth_wait_limit();
  int ready;
  do {
    // poll takes an int of milliseconds, hence the clamp; five minutes is 300000. A signal makes
    // poll fail with EINTR, which must not end the sign-in, so the call is repeated.
    ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(limit.count(), INT_MAX)));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) throw AppError::other(std::string(kOAuthTimeoutText));
  if (ready < 0) throw AppError::other(fmt::format("oauth accept: {}", std::strerror(errno)));
  int cfd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (cfd < 0) throw AppError::other(fmt::format("oauth accept: {}", std::strerror(errno)));
  Fd conn(cfd);

  // Without a receive timeout, a client that connects and sends nothing would block recv for good,
  // as the poll above only covers the wait for a connection.
  timeval tv{kReadTimeoutSeconds, 0};
  ::setsockopt(cfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[kReadLimit] = {};
  ssize_t n;
  do {
    n = ::recv(cfd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw AppError::other(fmt::format("oauth read: {}", std::strerror(errno)));

  const std::string text = util::lossy_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
  if (text.empty()) throw AppError::other("malformed oauth request");
  // The views from here on point into text, which must stay alive and unchanged. From "GET
  // /callback?code=abc&state=xyz HTTP/1.1" the loop below takes "GET" and
  // "/callback?code=abc&state=xyz", then stops at two words.
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The second whitespace-separated word: the request target.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) throw AppError::other("malformed oauth request");
  std::string_view target = words[1];
  // The browser's redirect carries the provider's query as written; a value
  // is read as form data and the query stops at a second "?".
  const std::string_view query = util::target_query(target, util::QueryEnd::SecondQuestion).value_or("");
  // A repeated key overwrites the earlier value, so the last one counts. An error key ends the
  // sign-in at once, whatever code or state came before it.
  std::optional<std::string> code, state;
  for (const auto& pair : util::split_query(query)) {
    if (pair.key == "code") {
      code = percent_decode(pair.value);
    } else if (pair.key == "state") {
      state = percent_decode(pair.value);
    } else if (pair.key == "error") {
      throw AppError::other("oauth error: " + percent_decode(pair.value));
    }
  }
  if (!code) throw AppError::other("missing oauth code");
  if (!state) throw AppError::other("missing oauth state");
  // The state was drawn for this attempt alone, so a redirect with another value does not answer
  // the URL opened here and its code is not used.
  if (*state != expected_state) {
    write_oauth_page(cfd, "❌ Bad state — security check failed.");
    throw AppError::other("oauth state mismatch");
  }
  write_oauth_page(cfd, "✅ Connected. You can close this tab and return to GlimmerDeck.");
  return *code;
}

std::string percent_encode(std::string_view text) { return util::percent_encode(text, util::UrlForm::Percent); }

std::string percent_decode(std::string_view text) {
  return util::lossy_utf8(util::percent_decode(text, util::UrlForm::Form));
}

TokenResponse parse_token_response(std::string_view body) {
  util::ParsedJson parsed;
  try {
    parsed = util::parse_json_tracking(body, 64);
  } catch (const util::JsonSyntaxError& e) {
    throw std::runtime_error(cloud::reader_message_without_input(e.what()));
  }
  const nlohmann::json& obj = parsed.value;
  if (!obj.is_object()) throw std::runtime_error("invalid type, expected struct TokenResponse");
  // A pointer with a single slash names a key of the root: a repeated "/scope" is an error, a
  // repeated "/extra/scope" is passed over.
  for (const auto& ptr : parsed.duplicate_keys) {
    // Only repetitions of the record's own keys matter.
    if (std::count(ptr.begin(), ptr.end(), '/') != 1) continue;
    std::string key = util::pointer_last_key(ptr);
    if (key == "access_token" || key == "refresh_token" || key == "expires_in" || key == "scope" ||
        key == "account_id")
      throw std::runtime_error(fmt::format("duplicate field `{}`", key));
  }
  TokenResponse t;
  auto at = obj.find("access_token");
  if (at == obj.end()) throw std::runtime_error("missing field `access_token`");
  if (!at->is_string()) throw std::runtime_error("invalid type for `access_token`, expected a string");
  t.access_token = at->get<std::string>();
  t.refresh_token = jsonr::opt_text(obj, "refresh_token", jsonr::TypeNaming::KeyOnly);
  t.scope = jsonr::opt_text(obj, "scope", jsonr::TypeNaming::KeyOnly);
  t.account_id = jsonr::opt_text(obj, "account_id", jsonr::TypeNaming::KeyOnly);
  // Read by hand because opt_i64 would name the type found in its message. An absent or null value
  // leaves expires_in empty, and expires_at_from then uses the provider's default.
  if (auto ex = obj.find("expires_in"); ex != obj.end() && !ex->is_null()) {
    if (ex->is_number_unsigned()) {
      auto u = ex->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw std::runtime_error("invalid value for `expires_in`, expected i64");
      t.expires_in = static_cast<std::int64_t>(u);
    } else if (ex->is_number_integer()) {
      t.expires_in = ex->get<std::int64_t>();
    } else {
      throw std::runtime_error("invalid type for `expires_in`, expected i64");
    }
  }
  return t;
}

std::int64_t unix_now_clamped() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// With now 1000, no expires_in and a default of 3600 the result is 4600. Signed overflow is
// undefined in C++, so the builtin detects it and the result stays at the limit the sum was
// heading for: a huge positive lifetime gives INT64_MAX.
std::int64_t expires_at_from(std::int64_t now, std::optional<std::int64_t> expires_in, std::int64_t default_lifetime) {
  std::int64_t add = expires_in.value_or(default_lifetime);
  std::int64_t out;
  if (__builtin_add_overflow(now, add, &out)) return add > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

AuthState auth_from_token(const TokenResponse& t, std::int64_t default_lifetime) {
  AuthState a;
  a.access_token = t.access_token;
  a.refresh_token = t.refresh_token;
  a.expires_at = expires_at_from(unix_now_clamped(), t.expires_in, default_lifetime);
  a.scope = t.scope;
  a.account_id = t.account_id;
  return a;
}

// Only the refresh token is carried over from old; scope and account_id are the reply's, and empty
// if it has none.
AuthState auth_from_refresh(const TokenResponse& t, const AuthState& old, std::int64_t default_lifetime) {
  AuthState a = auth_from_token(t, default_lifetime);
  if (!a.refresh_token) a.refresh_token = old.refresh_token;
  return a;
}

std::string authorization_url(std::string_view base, std::string_view client_id, const PkceParams& pkce,
                              const QueryPairs& provider_keys) {
  std::string url(base);
  url += "?client_id=" + percent_encode(client_id);
  url += "&response_type=code";
  url += "&redirect_uri=" + percent_encode(pkce.redirect_uri);
  // Provider keys and values go in as they are, so the caller must encode them first, as OneDrive
  // does with its scope. The state and challenge need no encoding, since their alphabets hold only
  // unreserved characters.
  for (const auto& [k, v] : provider_keys) url += "&" + k + "=" + v;
  url += "&state=" + pkce.state;
  url += "&code_challenge=" + pkce.challenge;
  url += "&code_challenge_method=S256";
  return url;
}

AuthorizationGrant obtain_authorization_code(std::string_view tag, std::string_view base, std::string_view client_id,
                                             const QueryPairs& provider_keys) {
  OAuthListener listener = bind_oauth_listener();
  AuthorizationGrant g;
  g.pkce = make_pkce(listener.port());
  const std::string url = authorization_url(base, client_id, g.pkce, provider_keys);
  core::logger(fmt::format("glimmerdeck_lib::cloud::{}", tag))->info("[{}] open this URL to authorize:\n{}", tag, url);
  try {
    platform::open_url(url);
  } catch (const std::exception&) {
    // The user can still copy the URL from the log.
  }
  g.code = catch_oauth_redirect(listener, g.pkce.state);
  return g;
}

AppCredentials read_app_credentials(const db::DbHandle& db, std::string_view provider) {
  // The lock and the statement live only inside this block, so both are released before the throw
  // below. A database AppError ends in the same message as a missing row.
  try {
    auto conn = db->lock();
    auto st = conn->prepare_cached("SELECT client_id, redirect_uri FROM provider_credentials WHERE provider = ?1");
    st->bind(1, provider);
    if (st->step()) return AppCredentials{st->get_text(0), st->get_text(1)};
  } catch (const AppError&) {
  }
  throw AppError::other(fmt::format("no app credentials registered for {} — open Settings → Cloud sources", provider));
}

void authenticate_source(const db::DbHandle& db, std::int64_t source_id) {
  const LoadedSource src = load_source(db, source_id);
  const AppCredentials creds = read_app_credentials(db, src.provider);
  auto provider = provider_for(src.provider);
  // This can block for minutes while the user is in the browser; the lock taken by
  // read_app_credentials is already released by then. If it throws, nothing is saved and the
  // stored state stays as it was.
  const AuthState auth = provider->authorize(creds);
  cloud::save_auth(src.uuid, auth);
}

}  // namespace glimmerdeck::cloud
