// The tests' temporary home leaves the environment as it found it, so the
// next test in the same process sees its own variables, not a removed folder,
// and it never adds or removes a variable: a thread of the code under test
// may be reading the environment meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempHome, PutsBackEveryValueAndNeverAddsOrRemovesAVariable) {
  // Every variable exists before any TempHome, pointing at a folder that does.
  for (const auto& [k, v] : home_environment("/x")) ASSERT_TRUE(env(k.c_str())) << k;
  ASSERT_TRUE(std::filesystem::is_directory(*env("TMPDIR")));
  const std::string home_before = *env("HOME"), tmp_before = *env("TMPDIR");

  char** const array_before = environ;
  std::size_t count_before = 0;
  while (environ[count_before]) ++count_before;
  std::filesystem::path first_root;
  {
    TempHome outer;
    first_root = outer.root();
    EXPECT_EQ(env("HOME"), outer.root().string());
    EXPECT_EQ(env("TMPDIR"), (outer.root() / "tmp").string());
    {
      TempHome inner;
      EXPECT_NE(inner.root(), outer.root());
      EXPECT_EQ(env("HOME"), inner.root().string());
    }
    EXPECT_EQ(env("HOME"), outer.root().string());
  }
  EXPECT_EQ(env("HOME"), home_before);
  EXPECT_EQ(env("TMPDIR"), tmp_before);
  EXPECT_FALSE(std::filesystem::exists(first_root));
  // The same array, with as many variables: nothing was added or removed.
  EXPECT_EQ(environ, array_before);
  std::size_t count_after = 0;
  while (environ[count_after]) ++count_after;
  EXPECT_EQ(count_after, count_before);
}

}  // namespace
}  // namespace glimmerdeck::testkit
