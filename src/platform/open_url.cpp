/*
 * Builds the opener's command line and runs it on a detached thread, so callers get errors for a
 * bad target at once, while start-up and exit failures reach just the log. open_path goes through
 * open_url and so through the same checks.
 */
#include "platform/open_url.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/error.h"
#include "core/logging.h"
#include "platform/process.h"

namespace glimmerdeck::platform {

std::vector<std::string> opener_argv(std::string_view target, std::string_view browser_env) {
  if (target.empty()) throw AppError::invalid("nothing to open");
  if (target.front() == '-') throw AppError::invalid("refusing to open a target that begins with '-'");
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7F) throw AppError::invalid("refusing to open a target with control characters");
  std::string program = "xdg-open";
  // Without a ':' the whole value is taken. "a:b" gives "a"; "" and ":b" give an empty entry and
  // keep xdg-open.
  std::string_view first = browser_env.substr(0, browser_env.find(':'));
  if (!first.empty()) program.assign(first);
  return {program, std::string(target)};
}

void open_url(std::string_view url) {
  const char* browser = std::getenv("BROWSER");
  std::vector<std::string> argv = opener_argv(url, browser ? browser : "");
  // A browser started directly may run until the user closes it, so nobody
  // waits on the caller's thread.
  std::thread([argv = std::move(argv)] {
    // An exception leaving a thread's function would end the process, so all are caught here.
    try {
      ProcessResult r = run_process(argv);
      if (!r.success())
        core::logger("glimmerdeck_lib::platform")->warn("open: {} exited with status {}", argv[0], r.exit_code);
    } catch (const AppError& e) {
      core::logger("glimmerdeck_lib::platform")->warn("open: {}", e.printed());
    } catch (...) {
      core::logger("glimmerdeck_lib::platform")->warn("open: {} could not be started", argv[0]);
    }
  }).detach();
}

void open_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Being absolute also lets a relative name such as "-x" pass the leading '-' check.
  open_url((ec ? path : absolute).native());
}

}  // namespace glimmerdeck::platform
