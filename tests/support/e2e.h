#pragma once
// Whole-program harness: starts the real `glimmerdeck` binary (stdio host) in a
// fresh temporary home and talks to it line by line.
//
//   using namespace glimmerdeck::testkit;
//   E2eApp app;                                        // fresh home, test commands on
//   app.call("settings_set", {{"key", "a"}, {"value", "b"}});    // ok value, or throws CommandFailed
//   EXPECT_EQ(app.call("settings_get", {{"key", "a"}}), "b");
//   std::string err = app.call_err("get_photo", {});   // the error text; throws if it answered ok
//   std::int64_t id = app.send("import_folder", {{"libraryId", 1}, {"path", dir}});  // don't wait
//   Reply r = app.wait_reply(id, std::chrono::seconds(120));
//   nlohmann::json p = app.wait_event("scan_progress", std::chrono::seconds(30));
//   int status = app.close();                          // end of input; waits for the exit
//
// The home folder gets HOME, XDG_DATA_HOME (…/.local/share), XDG_CACHE_HOME,
// XDG_CONFIG_HOME, TMPDIR (…/tmp), GLIMMERDECK_CREDENTIAL_STORE=file and
// GLIMMERDECK_MDNS=off; GLIMMERDECK_TEST_COMMANDS=1 adds the test-only commands
// `test_sleep_async` {"ms"} and `test_emit_event` {"name","payload"}.
// To restart the program on the same data, give both runs the same
// E2eOptions::home (e.g. a TempDir's path); a home given this way is not removed.
// Values are nlohmann::json, whose objects sort their keys; where key order
// matters use call_ordered() or Reply::ordered() (or Reply::raw).
// Failures (time-outs, an exited program) throw std::runtime_error with the
// tail of the program's standard error, which GoogleTest reports as a failure.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace glimmerdeck::testkit {

using namespace std::chrono_literals;

struct E2eOptions {
  // Existing folder to use as the home (kept afterwards); empty: a fresh one, removed at the end.
  std::filesystem::path home;
  // Extra environment variables (set after, so they override, the defaults above).
  std::vector<std::pair<std::string, std::string>> env;
  // Serve the test-only commands (GLIMMERDECK_TEST_COMMANDS=1).
  bool test_commands = true;
  // Command-line arguments after the program name (the stdio host takes none).
  std::vector<std::string> args;
  // The program; empty: the glimmerdeck binary of this build.
  std::filesystem::path binary;
  // The program's working directory; empty: the test's own.
  std::filesystem::path cwd;
};

// One answer line.
struct Reply {
  nlohmann::json id;
  bool ok = false;
  nlohmann::json value;  // the "ok" value, or the "err" value (normally a string)
  std::string raw;       // the line as written (key order and bytes preserved)
  std::string error_text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
  // The "ok"/"err" value with object keys in the order they were written.
  nlohmann::ordered_json ordered() const;
};

struct Event {
  std::string name;
  nlohmann::json payload;
  std::string raw;
};

// Thrown by E2eApp::call when the command answered an error; what() is the error text.
class CommandFailed : public std::runtime_error {
 public:
  CommandFailed(std::string cmd, std::string text)
      : std::runtime_error(text), command(std::move(cmd)), error(std::move(text)) {}
  std::string command;
  std::string error;
};

class E2eApp {
 public:
  explicit E2eApp(E2eOptions opts = {});
  ~E2eApp();  // close() with a time-out, then SIGKILL; removes an owned home
  E2eApp(const E2eApp&) = delete;
  E2eApp& operator=(const E2eApp&) = delete;

  // Sends the request and waits for its answer: the ok value, or throws CommandFailed.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = 120s);
  // As call(), keeping the key order of objects as the program wrote them.
  nlohmann::ordered_json call_ordered(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                                      std::chrono::milliseconds timeout = 120s);
  // Sends the request and waits: the error text; throws std::runtime_error if it answered ok.
  std::string call_err(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                       std::chrono::milliseconds timeout = 120s);
  // Sends the request and waits for the whole answer, ok or not.
  Reply request(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                std::chrono::milliseconds timeout = 120s);

  // Sends the request and returns its id at once.
  std::int64_t send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  // Writes one raw line (a newline is added), for malformed-request tests.
  void send_line(const std::string& line);
  // Waits for the answer with this id (any JSON id, e.g. null for unreadable requests).
  Reply wait_reply(const nlohmann::json& id, std::chrono::milliseconds timeout = 120s);
  // The answer if it has arrived already.
  std::optional<Reply> poll_reply(const nlohmann::json& id);

  // Waits for the next event of that name not returned by wait_event before; its payload.
  nlohmann::json wait_event(const std::string& name, std::chrono::milliseconds timeout = 30s);
  // Waits for the next such event whose payload satisfies `pred`; the events
  // of that name passed over on the way count as returned.
  nlohmann::json wait_event_where(const std::string& name, const std::function<bool(const nlohmann::json&)>& pred,
                                  std::chrono::milliseconds timeout = 30s);
  // Every event seen so far, in order (all names, or only `name`).
  std::vector<Event> events() const;
  std::vector<Event> events(const std::string& name) const;
  // Standard-output lines that were neither replies nor events.
  std::vector<std::string> other_lines() const;

  // Ends input and waits for the program to exit; returns its exit status
  // (128 + signal number when killed). Throws on time-out (after SIGKILL).
  int close(std::chrono::milliseconds timeout = 120s);
  // Kills the program at once (crash tests); returns its status as close() does.
  int kill();
  bool running() const;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const;  // $XDG_DATA_HOME/com.quorvale.glimmerdeck
  std::filesystem::path db_path() const { return data_dir() / "glimmerdeck.db"; }
  std::filesystem::path log_path() const { return data_dir() / "glimmerdeck.log"; }
  std::string stderr_text() const;
  int pid() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::filesystem::path home_;
};

// One run of the binary with the given arguments and standard input (e.g.
// {"invoke", "settings_get", "{\"key\":\"a\"}"} or {"commands"}), in the home
// of `opts` (a fresh one when empty). Throws on time-out.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult run_glimmerdeck(const std::vector<std::string>& args, const E2eOptions& opts = {},
                          const std::string& stdin_text = {}, std::chrono::milliseconds timeout = 120s);

// The environment a child gets for `home` (used by both of the above).
std::vector<std::string> e2e_environment(const std::filesystem::path& home, const E2eOptions& opts);

}  // namespace glimmerdeck::testkit
