// The loopback sign-in pieces: PKCE values, percent coding, the redirect
// catcher driven by a socket client standing in for the browser, and the
// token reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "cloud/oauth.h"
#include "core/error.h"
#include "util/base64.h"

namespace glimmerdeck::cloud {
namespace {

using namespace std::chrono_literals;

// A browser: connects to the port, sends `request`, reads the whole answer.
std::string browser(int port, const std::string& request, bool close_without_sending = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  if (!close_without_sending) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  else ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

struct Caught {
  std::string code;
  std::string error;
  std::string page;
};

// A listener on a port the system chooses: unit tests leave the machine's
// fixed callback range to the program and other suites.
OAuthListener any_port() { return bind_oauth_listener(0, 0); }

// A range of ports with fallbacks, as the program's fixed one.
struct PortRange {
  int first = 0, last = 0;
};

// Binds a listener (in `range` when given, else on a port the system
// chooses), lets the browser send `target`, and answers what the catcher
// returned and what the browser received.
Caught catch_with(const std::string& target, const std::string& state = "S1",
                  std::optional<PortRange> range = std::nullopt) {
  OAuthListener l = range ? bind_oauth_listener(range->first, range->last) : any_port();
  const int port = l.port();
  auto page = std::async(std::launch::async, [&] {
    return browser(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  });
  Caught c;
  try {
    c.code = catch_oauth_redirect(l, state);
  } catch (const AppError& e) {
    c.error = e.printed();
  }
  c.page = page.get();
  return c;
}

TEST(OAuth, PkceValuesHaveTheirLengthsAndAlphabet) {
  PkceParams p = make_pkce(53682);
  EXPECT_EQ(p.verifier.size(), 64u);
  EXPECT_EQ(p.state.size(), 32u);
  EXPECT_EQ(p.challenge.size(), 43u);
  EXPECT_EQ(p.challenge.find('='), std::string::npos);
  EXPECT_EQ(p.redirect_uri, "http://127.0.0.1:53682/callback");
  EXPECT_EQ(p.redirect_uri, kDefaultRedirectUri);
  for (char c : p.verifier + p.state) EXPECT_NE(kUnreserved.find(c), std::string_view::npos) << c;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), d);
  EXPECT_EQ(p.challenge, util::base64_encode(d, sizeof d, util::kBase64UrlUnpadded));
  // RFC 7636 appendix B.
  const std::string v = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), d);
  EXPECT_EQ(util::base64_encode(d, sizeof d, util::kBase64UrlUnpadded), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OAuth, RandomUnreservedIsUniform) {
  // 66 × 3000 draws: every character within a wide band around 3000 (a
  // modulo bias would push the first 58 characters well above the rest).
  const std::string s = random_unreserved(66 * 3000);
  std::map<char, int> counts;
  for (char c : s) ++counts[c];
  ASSERT_EQ(counts.size(), 66u);
  int low = 0, high = 0;
  for (std::size_t i = 0; i < kUnreserved.size(); ++i) (i < 58 ? low : high) += counts[kUnreserved[i]];
  EXPECT_NEAR(low / 58.0, high / 8.0, 150.0);
  for (auto& [c, n] : counts) EXPECT_GT(n, 2600) << c;
}

TEST(OAuth, PercentCoding) {
  struct Case {
    std::string in, encoded;
  } enc[] = {{" ", "%20"}, {"/", "%2F"}, {"é", "%C3%A9"}, {"~-._aZ9", "~-._aZ9"}, {"a+b", "a%2Bb"}};
  for (const auto& c : enc) EXPECT_EQ(percent_encode(c.in), c.encoded) << c.in;
  struct Dec {
    std::string in, out;
  } dec[] = {{"a%2Bb+c", "a+b c"}, {"%C3%A9", "é"}, {"100%", "100%"}, {"%zz1", "%zz1"}, {"%4", "%4"},
             {"%4a%4A", "JJ"},     {"%FF", "\xEF\xBF\xBD"}, {"+", " "}};
  for (const auto& c : dec) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(OAuth, PageIsByteCounted) {
  const std::string r = oauth_page_response("✅ ok");
  const auto split = r.find("\r\n\r\n");
  const std::string body = r.substr(split + 4);
  EXPECT_EQ(r.substr(0, split),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close");
  EXPECT_NE(body.find("<div>✅ ok</div>"), std::string::npos);
  EXPECT_EQ(body.rfind("<!doctype html><html><head><meta charset=utf-8><title>GlimmerDeck</title>", 0), 0u);
}

TEST(OAuth, RedirectOutcomes) {
  const std::string ok_page = "✅ Connected. You can close this tab and return to GlimmerDeck.";
  const std::string bad_page = "❌ Bad state — security check failed.";
  struct Case {
    std::string target, code, error, page;
  } cases[] = {
      {"/callback?code=abc&state=S1", "abc", "", ok_page},
      {"/any/path?state=S1&code=a%2Bb+c", "a+b c", "", ok_page},
      {"/callback?code=one&code=two&state=S1", "two", "", ok_page},
      {"/callback?code=&state=S1", "", "", ok_page},
      {"/callback?code=abc&state=S2", "", "Other: oauth state mismatch", bad_page},
      {"/callback?code=abc&state=S1&error=access_denied", "", "Other: oauth error: access_denied", ""},
      {"/callback?error=a%20b&code=abc&state=S1", "", "Other: oauth error: a b", ""},
      {"/callback", "", "Other: missing oauth code", ""},
      {"/callback?code=abc", "", "Other: missing oauth state", ""},
      {"/callback?state=S1", "", "Other: missing oauth code", ""},
      {"/cb?code=x&state=S1?state=S2", "x", "", ok_page},  // a second "?" ends the query
  };
  for (const auto& c : cases) {
    Caught got = catch_with(c.target);
    EXPECT_EQ(got.code, c.code) << c.target;
    EXPECT_EQ(got.error, c.error) << c.target;
    if (c.page.empty()) {
      EXPECT_EQ(got.page, "") << c.target;
    } else {
      EXPECT_NE(got.page.find(c.page), std::string::npos) << c.target;
    }
  }
}

TEST(OAuth, MalformedAndSilentConnections) {
  {
    OAuthListener l = any_port();
    auto b = std::async(std::launch::async, [p = l.port()] { return browser(p, "", true); });
    EXPECT_THROW(
        {
          try {
            catch_oauth_redirect(l, "S");
          } catch (const AppError& e) {
            EXPECT_EQ(e.printed(), "Other: malformed oauth request");
            throw;
          }
        },
        AppError);
    b.get();
  }
  OAuthListener l = any_port();
  auto b = std::async(std::launch::async, [p = l.port()] { return browser(p, "GETONLY\r\n\r\n"); });
  try {
    catch_oauth_redirect(l, "S");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: malformed oauth request");
  }
  b.get();
}

// `count` consecutive loopback ports that nothing held a moment ago, below
// the range the system hands out for outgoing connections. The machine's
// fixed callback range may be held by a running program; this one is the
// test's own.
PortRange free_ports(int count) {
  for (int first = 20000 + (::getpid() % 2000) * 5; first + count < 32000; first += count) {
    std::vector<OAuthListener> held;
    try {
      for (int p = first; p < first + count; ++p) held.push_back(bind_oauth_listener(p, p));
    } catch (const AppError&) {
      continue;
    }
    return {first, first + count - 1};
  }
  throw std::runtime_error("no free run of loopback ports");
}

TEST(OAuth, PortFallbackAndAllBusy) {
  const PortRange range = free_ports(kLastOAuthPort - kFirstOAuthPort + 1);
  const auto bind = [&] { return bind_oauth_listener(range.first, range.last); };
  std::vector<OAuthListener> held;
  for (int port = range.first; port <= range.last; ++port) {
    OAuthListener l = bind();
    EXPECT_EQ(l.port(), port);
    held.push_back(std::move(l));
  }
  try {
    bind();
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: all OAuth callback ports busy (" + std::to_string(range.first) + "-" +
                               std::to_string(range.last) + ")");
  }
  // With the first port free again the next attempt takes it, and a code
  // still arrives through a fallback port.
  held.front().close();
  held.erase(held.begin());
  EXPECT_EQ(bind().port(), range.first);
  held.back().close();
  held.pop_back();
  OAuthListener first = bind();
  Caught c = catch_with("/callback?code=z&state=S1", "S1", range);
  EXPECT_EQ(c.code, "z");
}

// Without arguments the listener takes the machine's fixed range, whose
// first port is the redirect address registered with the providers: a port
// of it, or the all-busy failure naming it when a running program holds
// them all.
TEST(OAuth, TheDefaultRangeIsTheFixedOne) {
  EXPECT_EQ(make_pkce(kFirstOAuthPort).redirect_uri, kDefaultRedirectUri);
  EXPECT_EQ(kLastOAuthPort - kFirstOAuthPort, 4);
  try {
    OAuthListener l = bind_oauth_listener();
    EXPECT_GE(l.port(), kFirstOAuthPort);
    EXPECT_LE(l.port(), kLastOAuthPort);
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: all OAuth callback ports busy (53682-53686)");
  }
}

// A range of the caller's names itself when it is all busy, and a port the
// system chose is reported as bound.
TEST(OAuth, InjectedRange) {
  OAuthListener l = any_port();
  ASSERT_GT(l.port(), 0);
  try {
    bind_oauth_listener(l.port(), l.port());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: all OAuth callback ports busy (" + std::to_string(l.port()) + "-" +
                               std::to_string(l.port()) + ")");
  }
}

TEST(OAuth, WaitIsBoundedAndFreesThePort) {
  auto saved = oauth_wait_limit();
  oauth_wait_limit() = 200ms;
  OAuthListener l = any_port();
  const int port = l.port();
  try {
    catch_oauth_redirect(l, "S");
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: " + std::string(kOAuthTimeoutText));
  }
  oauth_wait_limit() = saved;
  EXPECT_EQ(l.fd(), -1);
  EXPECT_EQ(bind_oauth_listener(port, port).port(), port);
}

TEST(OAuth, TokenReplyAndStates) {
  TokenResponse t = parse_token_response(R"({"access_token":"A","expires_in":100,"x":{"y":1},"scope":null})");
  EXPECT_EQ(t.access_token, "A");
  EXPECT_EQ(t.expires_in, 100);
  EXPECT_FALSE(t.scope);
  for (const char* bad : {R"({"expires_in":1})", R"({"access_token":1})", R"({"access_token":"a","access_token":"b"})",
                          R"({"access_token":"a","expires_in":"1"})", R"({"access_token":"a"} x)", "[]"}) {
    EXPECT_THROW(parse_token_response(bad), std::runtime_error) << bad;
  }
  // The reader's message never carries the document's text.
  try {
    parse_token_response(R"({"access_token":"SECRETTOKEN)");
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
  const std::int64_t before = unix_now_clamped();
  AuthState a = auth_from_token(parse_token_response(R"({"access_token":"A","account_id":"acc"})"), 14400);
  EXPECT_GE(a.expires_at, before + 14400);
  EXPECT_LE(a.expires_at, unix_now_clamped() + 14400);
  EXPECT_EQ(a.account_id, "acc");
  AuthState old;
  old.refresh_token = "R0";
  AuthState r = auth_from_refresh(parse_token_response(R"({"access_token":"B","expires_in":5})"), old, 3600);
  EXPECT_EQ(r.refresh_token, "R0");
  EXPECT_EQ(expires_at_from(INT64_MAX - 5, 100, 0), INT64_MAX);
  EXPECT_EQ(expires_at_from(0, INT64_MIN, 0), INT64_MIN);
  EXPECT_EQ(expires_at_from(10, std::nullopt, 3600), 3610);
}

TEST(OAuth, AuthorizationUrlKeysInOrder) {
  PkceParams p = make_pkce(53683);
  const std::string url = authorization_url("https://x.test/auth", "my id", p, {{"k", "v"}});
  EXPECT_EQ(url, "https://x.test/auth?client_id=my%20id&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A53683"
                 "%2Fcallback&k=v&state=" +
                     p.state + "&code_challenge=" + p.challenge + "&code_challenge_method=S256");
}

}  // namespace
}  // namespace glimmerdeck::cloud
