// The URL codec and the two LAN route families that read queries through it:
// share pages take HTML form data from a browser, sync routes take the
// percent-encoded queries peers write, and the same target reads differently
// on purpose.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cloud/oauth.h"
#include "share/shares.h"
#include "sync/route_helpers.h"
#include "util/url.h"

namespace glimmerdeck {
namespace {

TEST(UrlCodec, QueryReadPerRouteFamily) {
  struct Case {
    const char* query;  // after "/x"
    std::optional<std::string> share;  // share::query_param(…, "k")
    std::optional<std::string> sync;   // sync::query_param(…, "k")
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {"?k=a+b%20c", "a b c", "a+b c"},            // "+" is a space only in form data
      {"?k=x?y=z", "x?y=z", "x"},                  // sync stops at a second "?"
      {"?j=1?k=2", std::nullopt, std::nullopt},
      {"?%6B=enc", "enc", std::nullopt},           // share decodes the key, sync matches it as written
      {"?K=a", std::nullopt, std::nullopt},
      {"?k", "", ""},
      {"?k=", "", ""},
      {"?&&k=1&k=2", "1", "1"},
      {"?k=%zz%4", "%zz%4", "%zz%4"},
      {"?k=%41%4a", "AJ", "AJ"},
      {"?k=%FF&k=b", "\xEF\xBF\xBD", std::nullopt},  // share replaces bytes that are not UTF-8, sync refuses them
      {"?k=%C3%A9", "é", "é"},
  };
  for (const auto& c : cases) {
    const std::string target = std::string("/x") + c.query;
    EXPECT_EQ(share::query_param(target, "k"), c.share) << target;
    EXPECT_EQ(sync::query_param(target, "k"), c.sync) << target;
  }
}

TEST(UrlCodec, EncodeAndDecodeModes) {
  using util::UrlForm;
  EXPECT_EQ(util::percent_encode("a b/é~-._", UrlForm::Percent), "a%20b%2F%C3%A9~-._");
  EXPECT_EQ(util::percent_encode("a b+", UrlForm::Form), "a+b%2B");
  EXPECT_EQ(util::form_encode({{"grant type", "a&b=c"}, {"x", ""}}), "grant+type=a%26b%3Dc&x=");
  EXPECT_EQ(util::percent_decode("a+%2B%", UrlForm::Percent), "a++%");
  EXPECT_EQ(util::percent_decode("a+%2B%", UrlForm::Form), "a +%");
  EXPECT_EQ(util::percent_decode("%FF", UrlForm::Percent), "\xFF");  // raw bytes; callers decide about UTF-8
  // The OAuth callback reads its values as form data.
  EXPECT_EQ(cloud::percent_decode("a+b%2B"), "a b+");
  for (std::string s : {"", "plain", "a b&c=d/é\x01\xFF"})
    EXPECT_EQ(util::percent_decode(util::percent_encode(s, UrlForm::Form), UrlForm::Form), s);
}

}  // namespace
}  // namespace glimmerdeck
