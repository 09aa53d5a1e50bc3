/*
 * Runs the real program as a child process over three pipes, as a long conversation or as a single
 * run. In a conversation, callers write JSON lines while two reader threads collect output: stdout
 * lines are sorted into replies, events and the rest, and stderr is kept for error messages.
 * Waiting calls search those buffers under one mutex and sleep until a reader adds something.
 * Ending follows a fixed order: the child exits, its status is recorded, the readers are joined,
 * and then an owned home is removed.
 */
#include "support/e2e.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace glimmerdeck::testkit {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// How long readers keep going after the program exited, in case a child of
// it still holds the pipe open.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// mkdtemp overwrites the XXXXXX in the buffer it is given, so the template is a writable string.
// The caller has to remove the folder. An empty GD_TEST_TMP counts as unset.
fs::path make_home() {
  const char* base = std::getenv("GD_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/gd-e2e-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return fs::path(made);
}

void prepare_home(const fs::path& home) {
  for (const char* sub : {".local/share", ".cache", ".config", "tmp"}) fs::create_directories(home / sub);
}

// The parent's ends of the pipes. Nothing closes them automatically, so whoever receives a Child
// must close all three and wait for the pid.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

Child spawn_child(const fs::path& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const fs::path& cwd) {
  ::signal(SIGPIPE, SIG_IGN);  // a dead child must fail the test, not kill it
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child, which would never see end of input if
  // it held the write end of its own stdin. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<std::string> argv_s{binary.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_s is complete, since growing the vector could move the
  // strings.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = env;
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  // The child's ends are then closed whether or not the spawn worked: while the parent held a
  // write end of stdout or stderr, its readers would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("posix_spawn " + binary.string() + ": " + std::strerror(rc));
  }
  return Child{pid, in[1], out[0], err[0]};
}

// Folds the wait status into one number as a shell does: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the process; nullopt on time-out.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // This collects the child, so the pid must not be waited for again: another waitpid would fail
    // and give -1.
    if (r == pid) return status_code(status);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A pipe may take only part of the data, so the rest is offered again. With SIGPIPE ignored by
// spawn_child, a reader that has gone shows up as EPIPE and becomes the exception.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to glimmerdeck: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string tail(const std::string& s, std::size_t n = 3000) { return s.size() <= n ? s : s.substr(s.size() - n); }

}  // namespace

std::vector<std::string> e2e_environment(const fs::path& home, const E2eOptions& opts) {
  std::vector<std::pair<std::string, std::string>> set = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"TMPDIR", (home / "tmp").string()},
      {"GLIMMERDECK_CREDENTIAL_STORE", "file"},
      {"GLIMMERDECK_MDNS", "off"},
  };
  if (opts.test_commands) set.emplace_back("GLIMMERDECK_TEST_COMMANDS", "1");
  for (const auto& kv : opts.env) set.push_back(kv);
  // Building a map from a range keeps the first pair for a key, so the default TMPDIR would beat
  // one in opts.env; the loop below assigns those again.
  std::map<std::string, std::string> merged(set.begin(), set.end());
  for (const auto& kv : opts.env) merged[kv.first] = kv.second;  // later entries win

  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string key(entry.substr(0, entry.find('=')));
    if (merged.count(key)) continue;
    if (key == "GLIMMERDECK_TEST_COMMANDS") continue;  // only the option decides
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// ---------------------------------------------------------------------------

struct E2eApp::Impl {
  Child child;
  bool owns_home = false;
  std::atomic<std::int64_t> next_id{1};
  // Guards child.in and keeps each line whole when several threads send.
  std::mutex write_mutex;

  // Guards the buffers and exit state below. Where both mutexes are held, write_mutex is taken
  // first, as when send_line calls fail().
  mutable std::mutex m;
  std::condition_variable cv;
  std::vector<Reply> replies;  // not yet taken by wait_reply
  // Only appended to, because next_event_index holds positions in it.
  std::vector<Event> events;
  std::map<std::string, std::size_t> next_event_index;  // per name: first index not yet returned
  std::vector<std::string> other_lines;
  std::string err_text;
  bool out_eof = false;
  bool exited = false;
  Clock::time_point exited_at;
  int exit_status = -1;

  std::thread out_reader, err_reader;

  void read_loop(int fd, bool is_out) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      // The 100 ms limit lets a quiet reader wake up and check the drain limit below; without it,
      // a pipe held open by a grandchild could block join_readers.
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) break;
      if (r > 0) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (is_out) {
          buf.append(chunk, static_cast<std::size_t>(n));
          std::size_t pos;
          // A read can stop anywhere: if it brings one full line and half of the next, the half
          // stays in buf until its newline arrives.
          while ((pos = buf.find('\n')) != std::string::npos) {
            take_line(buf.substr(0, pos));
            buf.erase(0, pos + 1);
          }
        } else {
          std::lock_guard lk(m);
          err_text.append(chunk, static_cast<std::size_t>(n));
        }
        continue;
      }
      std::lock_guard lk(m);
      if (exited && Clock::now() - exited_at > kDrainAfterExit) break;
    }
    // A last line without a newline still counts. It is filed before out_eof is set, so a waiter
    // never sees the end of output ahead of the final answer.
    if (is_out && !buf.empty()) take_line(buf);
    if (is_out) {
      std::lock_guard lk(m);
      out_eof = true;
      cv.notify_all();
    }
  }

  void take_line(const std::string& line) {
    // With exceptions off, bad JSON gives a discarded value that is not an object, so the line
    // lands in other_lines.
    json v = json::parse(line, nullptr, false);
    std::lock_guard lk(m);
    // Tested first, so a line with both a string event and an id is an event. A missing payload
    // becomes null.
    if (v.is_object() && v.contains("event") && v["event"].is_string()) {
      events.push_back(Event{v["event"].get<std::string>(), v.value("payload", json(nullptr)), line});
    } else if (v.is_object() && v.contains("id") && (v.contains("ok") || v.contains("err"))) {
      bool ok = v.contains("ok");
      replies.push_back(Reply{v["id"], ok, ok ? v["ok"] : v["err"], line});
    } else {
      other_lines.push_back(line);
    }
    cv.notify_all();
  }

  // Locks m itself, and the mutex is not recursive, so callers must have released it.
  [[noreturn]] void fail(const std::string& what) const {
    std::string err;
    {
      std::lock_guard lk(m);
      err = err_text;
    }
    throw std::runtime_error(what + "\n--- glimmerdeck stderr (tail) ---\n" + tail(err));
  }

  // exited_at starts the readers' drain period, so this has to run before join_readers.
  void reap(int status) {
    std::lock_guard lk(m);
    exited = true;
    exited_at = Clock::now();
    exit_status = status;
    cv.notify_all();
  }

  // The descriptors are closed only after both threads are done, since a reader could otherwise
  // poll a number that has been reused. A second call does nothing.
  void join_readers() {
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
    if (child.out >= 0) ::close(child.out);
    if (child.err >= 0) ::close(child.err);
    child.out = child.err = -1;
  }
};

E2eApp::E2eApp(E2eOptions opts) : impl_(std::make_unique<Impl>()) {
  if (opts.home.empty()) {
    home_ = make_home();
    impl_->owns_home = true;
  } else {
    home_ = opts.home;
  }
  prepare_home(home_);
  fs::path binary = opts.binary.empty() ? fs::path(GD_BINARY_PATH) : opts.binary;
  impl_->child = spawn_child(binary, opts.args, e2e_environment(home_, opts), opts.cwd);
  // The readers start at once, so the program does not stall on a full output pipe while the test
  // is busy elsewhere.
  impl_->out_reader = std::thread([this] { impl_->read_loop(impl_->child.out, true); });
  impl_->err_reader = std::thread([this] { impl_->read_loop(impl_->child.err, false); });
}

E2eApp::~E2eApp() {
  try {
    if (running()) close(std::chrono::seconds(60));
  } catch (...) {
    // close() already killed it.
  }
  impl_->join_readers();
  if (impl_->child.in >= 0) ::close(impl_->child.in);
  if (impl_->owns_home) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

std::int64_t E2eApp::send(const std::string& cmd, const json& args) {
  std::int64_t id = impl_->next_id++;
  json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  send_line(req.dump());
  return id;
}

void E2eApp::send_line(const std::string& line) {
  std::lock_guard lk(impl_->write_mutex);
  if (impl_->child.in < 0) throw std::runtime_error("glimmerdeck input already closed");
  try {
    write_all(impl_->child.in, line + "\n");
  } catch (const std::runtime_error& e) {
    impl_->fail(e.what());
  }
}

// A reply that is found is removed, so a later poll or wait for that id will not see it.
std::optional<Reply> E2eApp::poll_reply(const json& id) {
  std::lock_guard lk(impl_->m);
  for (auto it = impl_->replies.begin(); it != impl_->replies.end(); ++it) {
    if (it->id == id) {
      Reply r = std::move(*it);
      impl_->replies.erase(it);
      return r;
    }
  }
  return std::nullopt;
}

Reply E2eApp::wait_reply(const json& id, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lk(impl_->m);
  for (;;) {
    for (auto it = impl_->replies.begin(); it != impl_->replies.end(); ++it) {
      if (it->id == id) {
        Reply r = std::move(*it);
        impl_->replies.erase(it);
        return r;
      }
    }
    // Tested after the search, so an answer that arrived just before the program ended is still
    // returned.
    if (impl_->out_eof) {
      lk.unlock();
      impl_->fail("glimmerdeck closed its output before answering request " + id.dump());
    }
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      lk.unlock();
      impl_->fail("no answer to request " + id.dump() + " within " + std::to_string(timeout.count()) + " ms");
    }
  }
}

Reply E2eApp::request(const std::string& cmd, const json& args, std::chrono::milliseconds timeout) {
  std::int64_t id = send(cmd, args);
  try {
    return wait_reply(id, timeout);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(cmd + ": " + e.what());
  }
}

json E2eApp::call(const std::string& cmd, const json& args, std::chrono::milliseconds timeout) {
  Reply r = request(cmd, args, timeout);
  if (!r.ok) throw CommandFailed(cmd, r.error_text());
  return r.value;
}

nlohmann::ordered_json Reply::ordered() const {
  // The value member is a json that sorts its keys, so the written order has to be read again from
  // the raw line.
  auto line = nlohmann::ordered_json::parse(raw);
  return line.contains("ok") ? line["ok"] : line["err"];
}

nlohmann::ordered_json E2eApp::call_ordered(const std::string& cmd, const json& args,
                                            std::chrono::milliseconds timeout) {
  Reply r = request(cmd, args, timeout);
  if (!r.ok) throw CommandFailed(cmd, r.error_text());
  return r.ordered();
}

std::string E2eApp::call_err(const std::string& cmd, const json& args, std::chrono::milliseconds timeout) {
  Reply r = request(cmd, args, timeout);
  if (r.ok) throw std::runtime_error(cmd + " answered ok where an error was expected: " + r.raw);
  return r.error_text();
}

json E2eApp::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  return wait_event_where(name, [](const json&) { return true; }, timeout);
}

// pred runs with m held, so it must not call members such as events() or stderr_text() on the same
// app, which would deadlock.
json E2eApp::wait_event_where(const std::string& name, const std::function<bool(const json&)>& pred,
                              std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::unique_lock lk(impl_->m);
  for (;;) {
    // With scan_progress at 0 and 2 and another event at 1, the first call returns 0 and sets next
    // to 1; the second skips 1, returns 2 and sets next to 3. The reference stays valid while
    // other names are added to the map.
    std::size_t& next = impl_->next_event_index[name];
    for (std::size_t i = next; i < impl_->events.size(); ++i) {
      if (impl_->events[i].name == name && pred(impl_->events[i].payload)) {
        next = i + 1;
        return impl_->events[i].payload;
      }
    }
    // Everything so far has been passed over and is not looked at again, even by a later call for
    // this name with another pred.
    next = impl_->events.size();
    if (impl_->out_eof) {
      lk.unlock();
      impl_->fail("glimmerdeck closed its output before the event " + name);
    }
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      lk.unlock();
      impl_->fail("no event " + name + " within " + std::to_string(timeout.count()) + " ms");
    }
  }
}

std::vector<Event> E2eApp::events() const {
  std::lock_guard lk(impl_->m);
  return impl_->events;
}

std::vector<Event> E2eApp::events(const std::string& name) const {
  std::lock_guard lk(impl_->m);
  std::vector<Event> out;
  for (const auto& e : impl_->events)
    if (e.name == name) out.push_back(e);
  return out;
}

std::vector<std::string> E2eApp::other_lines() const {
  std::lock_guard lk(impl_->m);
  return impl_->other_lines;
}

int E2eApp::close(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lk(impl_->write_mutex);
    // Closing stdin tells the program to finish. The -1 makes later send_line calls throw and a
    // second close() skip this.
    if (impl_->child.in >= 0) {
      ::close(impl_->child.in);
      impl_->child.in = -1;
    }
  }
  {
    std::lock_guard lk(impl_->m);
    if (impl_->exited) return impl_->exit_status;
  }
  auto status = wait_exit(impl_->child.pid, timeout);
  if (!status) {
    ::kill(impl_->child.pid, SIGKILL);
    impl_->reap(wait_exit(impl_->child.pid, std::chrono::seconds(30)).value_or(-1));
    // Joining first lets the rest of stderr reach err_text before fail() quotes it.
    impl_->join_readers();
    impl_->fail("glimmerdeck did not exit within " + std::to_string(timeout.count()) + " ms after end of input");
  }
  impl_->reap(*status);
  impl_->join_readers();
  return *status;
}

int E2eApp::kill() {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->exited) return impl_->exit_status;
  }
  ::kill(impl_->child.pid, SIGKILL);
  int status = wait_exit(impl_->child.pid, std::chrono::seconds(30)).value_or(-1);
  impl_->reap(status);
  {
    // Done only after the kill: a send_line stuck on a full pipe holds write_mutex, and it is the
    // child's death that makes its write fail.
    std::lock_guard lk(impl_->write_mutex);
    if (impl_->child.in >= 0) ::close(impl_->child.in);
    impl_->child.in = -1;
  }
  impl_->join_readers();
  return status;
}

// Tells whether close() or kill() has recorded the exit. A program that ended by itself counts as
// running until then.
bool E2eApp::running() const {
  std::lock_guard lk(impl_->m);
  return !impl_->exited;
}

fs::path E2eApp::data_dir() const { return home_ / ".local/share/com.quorvale.glimmerdeck"; }

std::string E2eApp::stderr_text() const {
  std::lock_guard lk(impl_->m);
  return impl_->err_text;
}

int E2eApp::pid() const { return impl_->child.pid; }

// ---------------------------------------------------------------------------

RunResult run_glimmerdeck(const std::vector<std::string>& args, const E2eOptions& opts, const std::string& stdin_text,
                          std::chrono::milliseconds timeout) {
  fs::path home = opts.home;
  bool owns = home.empty();
  if (owns) home = make_home();
  prepare_home(home);
  fs::path binary = opts.binary.empty() ? fs::path(GD_BINARY_PATH) : opts.binary;
  // The command line comes from the args parameter; opts.args is not used here.
  Child c = spawn_child(binary, args, e2e_environment(home, opts), opts.cwd);

  RunResult res;
  // Input is written on its own thread, because a program that fills its output pipe before
  // reading everything would otherwise block both sides. Closing c.in gives it end of input.
  std::thread writer([&] {
    try {
      write_all(c.in, stdin_text);
    } catch (...) {
      // The program need not read its input.
    }
    ::close(c.in);
  });
  auto deadline = Clock::now() + timeout;
  bool out_open = true, err_open = true;
  char chunk[65536];
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd p[2] = {{out_open ? c.out : -1, POLLIN, 0}, {err_open ? c.err : -1, POLLIN, 0}};
    int r = ::poll(p, 2, 100);
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts as readable: the read returns what is left, or 0, which marks the stream as
      // ended.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      (i == 0 ? res.out : res.err).append(chunk, static_cast<std::size_t>(n));
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The exit gets at least a second: with 200 ms left the wait is 1000 ms, with 5000 ms left it is
  // 5000.
  auto status = wait_exit(c.pid, std::max(left, std::chrono::milliseconds(1000)));
  if (!status) ::kill(c.pid, SIGKILL);  // also frees a writer stuck on a full pipe
  writer.join();
  ::close(c.out);
  ::close(c.err);
  if (!status) {
    // Collects the killed child before its home is removed, so that no zombie is left.
    wait_exit(c.pid, std::chrono::seconds(30));
    std::error_code ec;
    if (owns) fs::remove_all(home, ec);
    throw std::runtime_error("glimmerdeck did not finish in time; stderr tail:\n" + tail(res.err));
  }
  res.exit_code = *status;
  if (owns) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return res;
}

}  // namespace glimmerdeck::testkit
