#pragma once
// Benchmarks against a second instance: the peer runs in a forked child,
// reports what the parent needs (a trivially copyable record) through a
// pipe, and is killed once the benchmarks have run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>

namespace glimmerdeck::bench {

inline void stop_peer(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Forks `run_child(write_fd)` (which never returns) and reads its `Info`.
// Answers the child's pid, or -1 when the fork or the report failed.
template <class Info, class RunChild>
pid_t fork_peer(Info& info, RunChild run_child) {
  static_assert(std::is_trivially_copyable_v<Info>);
  ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    run_child(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  const bool reported = pid > 0 && ::read(fds[0], &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  ::close(fds[0]);
  if (!reported && pid > 0) stop_peer(pid);
  return reported ? pid : -1;
}

}  // namespace glimmerdeck::bench
