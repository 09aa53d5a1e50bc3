// The tests' temporary home leaves the environment as it found it, so the
// next test in the same process sees its own variables, not a removed folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempHome, PutsBackSetVariablesAndUnsetsThoseThatWereUnset) {
  const auto names = home_environment("/x");
  std::vector<std::pair<std::string, std::optional<std::string>>> outer;
  for (const auto& [k, v] : names) outer.emplace_back(k, env(k.c_str()));

  ::setenv("HOME", "/home/before", 1);
  ::setenv("XDG_CONFIG_HOME", "/config/before", 1);
  ::unsetenv("TMPDIR");
  ::unsetenv("XDG_CACHE_HOME");
  {
    TempHome home;
    EXPECT_EQ(env("HOME"), home.root().string());
    EXPECT_EQ(env("TMPDIR"), (home.root() / "tmp").string());
  }
  EXPECT_EQ(env("HOME"), "/home/before");
  EXPECT_EQ(env("XDG_CONFIG_HOME"), "/config/before");
  EXPECT_EQ(env("TMPDIR"), std::nullopt);
  EXPECT_EQ(env("XDG_CACHE_HOME"), std::nullopt);

  for (const auto& [k, v] : outer) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::testkit
