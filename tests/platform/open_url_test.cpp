/*
 * Checks how an opener setting and a target become an argument vector: the target stays one
 * element, whatever shell characters it holds.
 */
#include "platform/open_url.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace glimmerdeck::platform {
namespace {

using Argv = std::vector<std::string>;

TEST(OpenUrl, TheTargetIsOneArgumentOfTheOpener) {
  EXPECT_EQ(opener_argv("https://example.org/a b?c=1;rm -rf", ""),
            (Argv{"xdg-open", "https://example.org/a b?c=1;rm -rf"}));
  EXPECT_EQ(opener_argv("https://example.org", "firefox"), (Argv{"firefox", "https://example.org"}));
  // In a colon-separated setting the first entry is used; ":" holds no entry, so it falls back to
  // xdg-open.
  EXPECT_EQ(opener_argv("https://example.org", "w3m:lynx"), (Argv{"w3m", "https://example.org"}));
  EXPECT_EQ(opener_argv("/home/u/Pictures", ":"), (Argv{"xdg-open", "/home/u/Pictures"}));
}

TEST(OpenUrl, RefusesTargetsThatCouldBeReadAsOptions) {
  for (const char* bad : {"", "--help", "-x", "https://a\nb", "x\x7f"})
    EXPECT_THROW(opener_argv(bad, ""), AppError) << bad;
}

}  // namespace
}  // namespace glimmerdeck::platform
