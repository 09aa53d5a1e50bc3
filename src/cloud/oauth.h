#pragma once
// OAuth 2.0 authorization code with PKCE (S256) and a loopback redirect:
// the pieces every provider's authorize and refresh share.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/provider.h"
#include "db/connection.h"

namespace glimmerdeck::cloud {

inline constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
inline constexpr int kFirstOAuthPort = 53682;
inline constexpr int kLastOAuthPort = 53686;
inline constexpr std::string_view kDefaultRedirectUri = "http://127.0.0.1:53682/callback";

struct PkceParams {
  std::string verifier;   // 64 unreserved characters
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
  std::string state;      // 32 unreserved characters
  std::string redirect_uri;
};

// `count` characters drawn uniformly from kUnreserved (rejection sampling over
// the OS CSPRNG, so no character is more likely than another).
std::string random_unreserved(std::size_t count);
PkceParams make_pkce(int port);

// A bound loopback listener; closes its socket when destroyed.
class OAuthListener {
 public:
  OAuthListener(int fd, int port) : fd_(fd), port_(port) {}
  ~OAuthListener();
  OAuthListener(OAuthListener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  OAuthListener& operator=(OAuthListener&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      port_ = o.port_;
      o.fd_ = -1;
    }
    return *this;
  }
  OAuthListener(const OAuthListener&) = delete;
  OAuthListener& operator=(const OAuthListener&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }
  void close();

 private:
  int fd_;
  int port_;
};

// Binds 127.0.0.1 on the first port of first…last that is free (by default
// 53682, else 53683…53686; SO_REUSEADDR). Port 0 lets the system choose a
// free one, so tests never take the machine's fixed range. Throws Other
// "all OAuth callback ports busy ({first}-{last})".
OAuthListener bind_oauth_listener(int first = kFirstOAuthPort, int last = kLastOAuthPort);

// How long the browser may take to come back; the wait is bounded so an
// abandoned sign-in frees its port and its pool thread. Tests shorten it.
std::chrono::milliseconds& oauth_wait_limit();
inline constexpr std::string_view kOAuthTimeoutText = "oauth timeout: no answer from the browser within 5 minutes";

// Takes one connection and one request; answers the browser where due;
// closes the connection and the listener. Returns the decoded code.
std::string catch_oauth_redirect(OAuthListener& listener, std::string_view expected_state);

// The complete HTTP/1.1 response with the page around `message`.
std::string oauth_page_response(std::string_view message);
void write_oauth_page(int fd, std::string_view message);

// The provider protocols' coding, through the one URL codec: every byte but
// the unreserved ones as "%XX"; decoding reads "+" as a space and gives
// UTF-8 with invalid bytes replaced.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

// The token reply every provider shares.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> account_id;
};
// Throws std::runtime_error with the reader's message (which never quotes a value).
TokenResponse parse_token_response(std::string_view body);

// Whole UNIX seconds now (0 before 1970).
std::int64_t unix_now_clamped();
// now + expires_in (or the default) without overflow.
std::int64_t expires_at_from(std::int64_t now, std::optional<std::int64_t> expires_in, std::int64_t default_lifetime);

// The state an authorization produces.
AuthState auth_from_token(const TokenResponse& t, std::int64_t default_lifetime);
// The state a refresh produces: the old refresh token when the reply has none.
AuthState auth_from_refresh(const TokenResponse& t, const AuthState& old, std::int64_t default_lifetime);

// Steps 1-6 of the shared authorization sequence: binds the listener, draws
// the PKCE values, builds the URL ("client_id", "response_type",
// "redirect_uri", the provider's keys, "state", "code_challenge",
// "code_challenge_method"), logs it under `tag` ("dropbox"), opens it and
// waits for the code.
struct AuthorizationGrant {
  std::string code;
  PkceParams pkce;
};
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::string authorization_url(std::string_view base, std::string_view client_id, const PkceParams& pkce,
                              const QueryPairs& provider_keys);
AuthorizationGrant obtain_authorization_code(std::string_view tag, std::string_view base,
                                             std::string_view client_id, const QueryPairs& provider_keys);

// The provider's row, or Other "no app credentials registered for {} — open
// Settings → Cloud sources". Takes the lock itself.
AppCredentials read_app_credentials(const db::DbHandle& db, std::string_view provider);

// The command: load the source, read the credentials, authorize, store.
void authenticate_source(const db::DbHandle& db, std::int64_t source_id);

}  // namespace glimmerdeck::cloud
