#pragma once
// Fixtures made by tools that scripts/setup installs (ffmpeg, exiftool, vips
// with its HEIF/AVIF encoders, gsettings). On a developer machine without one
// the test is skipped; under CI (the environment variable CI set and not "0"
// or "false") it fails instead, so that a broken install cannot pass green.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace glimmerdeck::testkit {

inline bool running_under_ci() {
  const char* v = std::getenv("CI");
  if (!v || !*v) return false;
  const std::string_view s(v);
  return s != "0" && s != "false";
}

}  // namespace glimmerdeck::testkit

// Use in place of GTEST_SKIP() where a set-up tool is missing; stream the
// reason after it. Returns from the test either way.
#define GD_SKIP_UNLESS_CI()                                                                 \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, "",                                          \
                           ::glimmerdeck::testkit::running_under_ci()                       \
                               ? ::testing::TestPartResult::kFatalFailure                   \
                               : ::testing::TestPartResult::kSkip)
