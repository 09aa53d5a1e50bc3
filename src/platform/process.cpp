/*
 * Runs one child process to its end and returns its output and status. run_process first lists
 * file actions for the child's standard streams, spawns it, then drains the captured pipes, and
 * waits for the exit last: a child blocked on a full pipe would never exit. One deadline covers
 * both the reading and the waiting. Once it passes, the child is killed, and the final blocking
 * waitpid still reaps it.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/error.h"

extern char** environ;

namespace glimmerdeck::platform {
namespace {

// Owns one descriptor, with -1 for none. Copying is disabled so that no number is closed twice,
// which could hit a descriptor another thread has just opened.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  // O_CLOEXEC: a child spawned concurrently by another thread must not inherit our ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw AppError::from_errno(errno, "pipe");
  read_end.fd = fds[0];
  write_end.fd = fds[1];
}

// The child applies these actions in the order they were added. stdout is planned before stderr,
// so ToStderr on stdout means the caller's own stderr, even when the child's stderr is then
// captured.
void plan_output(SpawnActions& sa, ChildOutput mode, int target, Fd& read_end, Fd& write_end) {
  switch (mode) {
    case ChildOutput::Discard:
      posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_WRONLY, 0);
      break;
    case ChildOutput::Capture:
      make_pipe(read_end, write_end);
      posix_spawn_file_actions_adddup2(&sa.actions, write_end.fd, target);
      break;
    case ChildOutput::ToStderr:
      if (target != STDERR_FILENO) posix_spawn_file_actions_adddup2(&sa.actions, STDERR_FILENO, target);
      break;
  }
}

// A pidfd becomes readable when the process exits, which lets poll wait for an exit with a time
// limit. With -1 the caller falls back to short sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long r = ::syscall(SYS_pidfd_open, pid, 0);
  return r < 0 ? -1 : static_cast<int>(r);
#else
  (void)pid;
  return -1;
#endif
}

// A child ended by SIGKILL gives exit_code -1 and term_signal 9; one that exits with 3 gives
// exit_code 3.
void decode_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.term_signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) throw AppError::io("cannot start a process without a program name");

  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Fd out_r, out_w, err_r, err_w;
  plan_output(sa, options.stdout_mode, STDOUT_FILENO, out_r, out_w);
  plan_output(sa, options.stderr_mode, STDERR_FILENO, err_r, err_w);
  // A dup2 onto the same number clears close-on-exec in the child only.
  for (int fd : options.inherit_fds) posix_spawn_file_actions_adddup2(&sa.actions, fd, fd);

  // The child starts with default signal dispositions and an empty mask, whatever
  // the calling thread has blocked or ignored.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from argv, which outlives the spawn call; the closing null marks the end
  // of the list.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargv[0], &sa.actions, &attr.attr, cargv.data(), environ);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw AppError::from_errno(rc);
  // The parent's copies of the write ends must go, or the reads below would never see end of file.
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                        : std::nullopt;
  // Gives a poll time-out: -1 waits without limit, 0 means the deadline has passed. Less than a
  // whole millisecond left rounds down to 0, and the cap keeps long time-outs within an int.
  auto remaining_ms = [&]() -> int {
    if (!deadline) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  };
  auto kill_child = [&] {
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  };

  // Read both captured streams until they close (or the time-out passes).
  char buf[65536];
  // A stream closes when its last writer does, so a descendant that inherited the pipe can keep
  // this loop running after the child has exited.
  while ((out_r.fd >= 0 || err_r.fd >= 0) && !result.timed_out) {
    pollfd fds[2];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int wait_ms = remaining_ms();
    if (deadline && wait_ms == 0) {
      kill_child();
      break;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      kill_child();
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // fds is packed, so slot 0 may be stderr once stdout has closed; the descriptor, not the
      // index, tells the stream.
      Fd& which = fds[i].fd == out_r.fd ? out_r : err_r;
      std::string& sink = fds[i].fd == out_r.fd ? result.stdout_text : result.stderr_text;
      ssize_t got = ::read(which.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        which.reset();
        continue;
      }
      // Output past max_capture is still read but dropped, so the child does not block on a full
      // pipe. With a limit of 100, 90 bytes held and 30 read, 10 are appended.
      std::size_t room = options.max_capture > sink.size() ? options.max_capture - sink.size() : 0;
      sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
    }
  }
  out_r.reset();
  err_r.reset();

  // Wait for the exit itself, still honouring the time-out.
  if (deadline && !result.timed_out) {
    Fd pidfd(open_pidfd(pid));
    while (true) {
      int status = 0;
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        decode_status(status, result);
        return result;
      }
      if (w < 0 && errno != EINTR) return result;
      int wait_ms = remaining_ms();
      if (wait_ms == 0) {
        kill_child();
        break;
      }
      if (pidfd.fd >= 0) {
        pollfd p{pidfd.fd, POLLIN, 0};
        ::poll(&p, 1, wait_ms);
      } else {
        // At most 5 ms per sleep, so an exit is noticed soon even without a pidfd.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  decode_status(status, result);
  return result;
}

bool run_quietly_ok(const std::vector<std::string>& argv) {
  try {
    // A program that cannot be started counts as false, just like one that fails.
    return run_process(argv).success();
  } catch (...) {
    return false;
  }
}

}  // namespace glimmerdeck::platform
