/*
 * Checks how a path argument becomes absolute and lexically normal: a relative one is joined to
 * the given base or the current directory, then dot segments, repeated slashes and a trailing
 * slash go. Empty input stays empty, and a NUL byte throws.
 */
#include "util/path_arg.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"

namespace glimmerdeck::util {
namespace {

using namespace std::string_literals;

TEST(PathArg, AbsoluteAndLexicallyNormal) {
  struct Case {
    std::string in;
    std::string out;
  };
  // From /home/u, "../../../.." reaches the root after two steps, and the other two stay there.
  const Case cases[] = {
      {"pics", "/home/u/pics"},
      {"./pics/", "/home/u/pics"},
      {"/home/u/pics", "/home/u/pics"},
      {"pics/../other/./x", "/home/u/other/x"},
      {"..", "/home"},
      {"../../../..", "/"},
      {"//a///b//", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"/", "/"},
      {"/..", "/"},
      {".", "/home/u"},
      {"a\\b", "/home/u/a\\b"},  // a backslash is a name byte here
      {"~/x", "/home/u/~/x"},    // no shell expansion
      {"caf\xc3\xa9/", "/home/u/caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_path(c.in, "/home/u"), c.out) << c.in;
}

TEST(PathArg, NulIsInvalidWhereverItSits) {
  // The s suffix keeps the bytes from the NUL onward; a plain literal would be cut there.
  for (const std::string& bad : {"pics\0/x"s, "\0"s, "/a/b\0"s}) {
    try {
      normal_path(bad, "/home/u");
      ADD_FAILURE() << "accepted a NUL";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Invalid);
      EXPECT_EQ(e.printed(), "Invalid input: path contains a NUL character");
    }
    EXPECT_THROW(normal_path(bad), AppError);
  }
}

TEST(PathArg, RelativeToTheCurrentDirectoryByDefault) {
  EXPECT_EQ(normal_path("x/"), (std::filesystem::current_path() / "x").lexically_normal().native());
}

}  // namespace
}  // namespace glimmerdeck::util
