/*
 * Checks that one_line trims each line, drops the empty ones and joins the rest with "; ", so text
 * made only of line breaks comes out empty.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace glimmerdeck::util {
namespace {

TEST(Text, OneLineJoinsCodecErrorLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"VipsJpeg: Premature end of input file\nVipsJpeg: out of order read at line 4\n",
       "VipsJpeg: Premature end of input file; VipsJpeg: out of order read at line 4"},
      {"single line\n", "single line"},
      {"  a \r\n\n\n b  ", "a; b"},
      {"\n\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(one_line(in), want) << in;
}

}  // namespace
}  // namespace glimmerdeck::util
