#pragma once
// Child processes: started with posix_spawnp from an argument vector (never
// through a shell), standard input always from /dev/null. Output streams are
// captured, discarded, or passed on to our own standard error. Our standard
// output is the host's reply channel, so a child never writes to it.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace glimmerdeck::platform {

enum class ChildOutput {
  Discard,   // /dev/null
  Capture,   // read into ProcessResult (bounded by max_capture)
  ToStderr,  // our own standard error
};

struct ProcessOptions {
  ChildOutput stdout_mode = ChildOutput::Discard;
  ChildOutput stderr_mode = ChildOutput::Discard;
  // Killed (SIGKILL) when still running after this long; no limit when empty.
  std::optional<std::chrono::milliseconds> timeout;
  // Captured bytes beyond this are read and dropped, so a chatty child never blocks.
  std::size_t max_capture = 16u << 20;
  // Descriptors of ours the child keeps open under the same numbers (an input
  // it reads as /dev/fd/N); every other descriptor is closed in the child.
  std::vector<int> inherit_fds;
};

struct ProcessResult {
  int exit_code = -1;     // the child's exit status, -1 when it ended by a signal
  int term_signal = 0;    // the signal that ended it, 0 when it exited
  bool timed_out = false; // killed because the time-out passed
  std::string stdout_text;
  std::string stderr_text;

  bool success() const { return exit_code == 0 && !timed_out; }
};

// Runs argv[0] (looked up on PATH when it has no '/') with the given arguments
// and waits for it. Throws AppError Io with the system's text when the process
// cannot be started (missing program, not executable, empty argv).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// True when the program can be started and exits with status 0; every failure is false.
bool run_quietly_ok(const std::vector<std::string>& argv);

}  // namespace glimmerdeck::platform
