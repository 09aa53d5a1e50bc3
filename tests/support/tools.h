#pragma once
// Fixtures made by tools that scripts/setup installs (ffmpeg, exiftool, vips
// with its HEIF/AVIF encoders, gsettings). On a developer machine without one
// the test is skipped; under CI (the environment variable CI set and not "0"
// or "false") it fails instead, so that a broken install cannot pass green.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace glimmerdeck::testkit {

// Why `unshare --user` (whose standard error is `unshare_error`) could not
// make a user namespace here, in words a reader of a failed run can act on.
inline std::string user_namespace_refusal(const std::string& unshare_error) {
  auto setting = [](const char* file) -> std::string {
    std::ifstream in(file);
    std::string v;
    in >> v;
    return v;
  };
  std::string why;
  if (setting("/proc/sys/kernel/unprivileged_userns_clone") == "0")
    why = "this machine forbids user namespaces to users other than root (sysctl kernel.unprivileged_userns_clone=0)";
  else if (setting("/proc/sys/user/max_user_namespaces") == "0")
    why = "this machine allows no user namespaces (sysctl user.max_user_namespaces=0)";
  else if (setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
    why = "AppArmor restricts user namespaces here (sysctl kernel.apparmor_restrict_unprivileged_userns=1)";
  else
    why = "the system refused to make one (a container's seccomp profile or a missing unshare can do that)";
  return "the test needs a user namespace of its own, or root: " + why + "; unshare said: " + unshare_error;
}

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
