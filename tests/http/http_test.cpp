// The one HTTP client: what a policy lets through, what a request carries,
// and where Authorization may go, against loopback servers.
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "support/loopback_http.h"
#include "sync/http_client.h"
#include "http/http.h"

namespace glimmerdeck {
namespace {

using testkit::LoopbackHttp;

TEST(HttpClient, LoopbackHostsAndPolicyRefusals) {
  struct Host {
    const char* host;
    bool loopback;
  } hosts[] = {{"127.0.0.1", true}, {"127.255.3.4", true}, {"::1", true}, {"0:0:0:0:0:0:0:1", true},
               {"localhost", true}, {"LOCALHOST", true},   {"128.0.0.1", false}, {"127.0.0.1.example", false},
               {"::2", false},      {"10.0.0.1", false},   {"", false}};
  for (const auto& h : hosts) EXPECT_EQ(http::is_loopback_host(h.host), h.loopback) << h.host;

  http::HttpPolicy p;  // https only
  p.plain_http = http::PlainHttp::Loopback;
  // This check applies on top of the scheme rules: blocked.example is refused although its URL is
  // https.
  p.host_allowed = [](const http::UrlOrigin& o) { return o.host != "blocked.example"; };
  struct Url {
    const char* url;
    bool redirect;
    bool allowed;
  } urls[] = {
      {"https://a.example/x", false, true},    {"http://127.0.0.1:9/x", false, true},
      {"http://[::1]:9/x", false, true},       {"http://127.1.1.1/x", false, true},
      {"http://a.example/x", false, false},    {"http://127.0.0.1:9/x", true, false},  // redirects: https only
      {"https://blocked.example/", false, false}, {"ftp://127.0.0.1/", false, false},
      {"https://u@a.example/", false, false},  {"file:///etc/passwd", false, false},
  };
  for (const auto& u : urls) EXPECT_EQ(!http::http_refusal(u.url, p, u.redirect), u.allowed) << u.url;
}

TEST(HttpClient, ABodyCarriesOnlyTheHeadersItsCallerSet) {
  LoopbackHttp server(LoopbackHttp::response(200, "OK", "ok"));
  // The length is given because the first byte is NUL; built from the pointer alone, the string
  // would be empty. Three control bytes and seven characters make 10.
  const std::string bytes("\x00\x01\x02 binary", 10);
  sync::HttpLimits limits;
  auto r = sync::http_request("POST", server.url("/sync/photo"), {"X-Sync-Proof: p"}, &bytes, limits);
  EXPECT_EQ(r.status, 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  EXPECT_EQ(got.head.find("Content-Type"), std::string::npos) << got.head;
  EXPECT_EQ(got.head.find("Expect"), std::string::npos) << got.head;
  // Including the line ending pins the whole value: anything appended after "p" would fail the
  // match.
  EXPECT_NE(got.head.find("X-Sync-Proof: p\r\n"), std::string::npos) << got.head;
  EXPECT_EQ(got.body, bytes);
}

TEST(HttpClient, RedirectsFollowThePolicyAndDropAuthorizationAcrossOrigins) {
  // Started before the redirecting server, whose Location header needs this one's URL.
  LoopbackHttp target(LoopbackHttp::response(200, "OK", "there"));
  // Another origin: same address, another port.
  LoopbackHttp hop("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + target.url("/t") +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  http::HttpPolicy p;
  p.plain_http = http::PlainHttp::Loopback;
  // Both permissions are needed: plain_http admits the first request, this one the hop to the
  // target.
  p.redirect_plain_http = http::PlainHttp::Loopback;
  p.max_redirects = 1;
  p.authorization_follows_redirect = true;  // still never to another origin
  http::HttpRequest req;
  req.url = hop.url("/h");
  req.headers = {{"Authorization", "Bearer secret"}};
  auto out = http::http_perform(req, p);
  ASSERT_FALSE(out.failure) << out.failure->text;
  EXPECT_EQ(out.reply.status, 200);
  EXPECT_EQ(out.reply.body, "there");
  // Shows the header was really sent to the first server, so its absence at the target means it
  // was dropped on the way.
  EXPECT_NE(hop.requests().at(0).head.find("Authorization: Bearer secret"), std::string::npos);
  EXPECT_EQ(target.requests().at(0).head.find("Authorization"), std::string::npos);

  // The first request is still permitted, so the refusal can only come from the hop.
  p.redirect_plain_http = http::PlainHttp::Never;
  out = http::http_perform(req, p);
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->kind, http::HttpFailure::Kind::Refused);
  EXPECT_EQ(target.requests().size(), 1u);  // the refused hop was never sent

  // Permitted again, so that the redirect count alone stops the hop. The 307 then comes back as a
  // reply, not as a failure.
  p.redirect_plain_http = http::PlainHttp::Loopback;
  p.max_redirects = 0;  // answered as it is
  out = http::http_perform(req, p);
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.reply.status, 307);
}

TEST(HttpClient, BodyCapAndErrorBodies) {
  LoopbackHttp big(LoopbackHttp::response(200, "OK", std::string(5000, 'b')));
  http::HttpPolicy p;
  p.plain_http = http::PlainHttp::Loopback;
  // The 5000-byte body exceeds this by 904 bytes, and the request fails instead of returning a
  // shortened body.
  p.body_cap = 4096;
  http::HttpRequest req;
  req.url = big.url("/b");
  auto out = http::http_perform(req, p);
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->kind, http::HttpFailure::Kind::TooLarge);

  LoopbackHttp missing(LoopbackHttp::response(404, "Not Found", std::string(300, 'e')));
  req.url = missing.url("/m");
  // An error status is still a reply, but its body is cut: of 300 bytes, well under body_cap, the
  // first 100 remain.
  p.error_body_kept = 100;
  out = http::http_perform(req, p);
  ASSERT_FALSE(out.failure);
  EXPECT_EQ(out.reply.status, 404);
  EXPECT_EQ(out.reply.body, std::string(100, 'e'));
  EXPECT_EQ(http::http_status_text(404), "404 Not Found");
  EXPECT_EQ(http::http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace glimmerdeck
