// GlimmerDeck: the back end of a desktop photo-library manager.
//   glimmerdeck                      the stdio host (requests on standard input)
//   glimmerdeck invoke NAME [JSON]   one command; reply on standard output
//   glimmerdeck commands             the command catalogue
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <tbb/global_control.h>

#include "core/error.h"
#include "core/logging.h"
#include "app/background.h"
#include "app/startup.h"
#include "commands/catalogue.h"
#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "shell/blocking_pool.h"
#include "shell/invoke.h"
#include "shell/output.h"
#include "shell/stdio_host.h"
#include "shell/test_commands.h"
#include "util/cores.h"
#include "util/thread_priority.h"

namespace {

constexpr const char* kUsage =
    "usage: glimmerdeck                     serve JSON requests on standard input\n"
    "       glimmerdeck invoke NAME [JSON]  run one command and print its reply\n"
    "       glimmerdeck commands            list the command catalogue\n";

// Ends the process without running static destructors: background threads
// (watcher, sync, AI queue, LAN server) run for the life of the process and
// must not see their globals torn down under them.
[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace glimmerdeck;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Requests are read through std::cin; replies and events bypass iostreams.
  std::ios::sync_with_stdio(false);

  if (!args.empty() && args[0] == "commands" && args.size() == 1) {
    for (const auto& c : commands::catalogue()) std::cout << commands::catalogue_line(c) << '\n';
    return 0;
  }
  bool invoke = !args.empty() && args[0] == "invoke";
  if ((!args.empty() && !invoke) || (invoke && (args.size() < 2 || args.size() > 3))) {
    std::cerr << kUsage;
    return shell::kExitUsage;
  }
  // Decoded images and resize buffers (megabytes each, one set per worker)
  // are mapped and unmapped on their own. With glibc's default the mmap
  // threshold rises to the largest block freed, and later image buffers stay
  // behind in each worker's arena: resident memory then grows with the
  // largest thumbnail size times the number of workers.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every parallel loop shares one task pool: sized to the cores this
  // process may run on (affinity mask, cgroup quota), not the machine's.
  static tbb::global_control task_pool(tbb::global_control::max_allowed_parallelism, util::usable_cores());
  // Its threads start here, at the commands' priority, before any background
  // thread lowers its own.
  util::start_shared_pool_threads();
  // A reader that went away must not kill the process in the middle of work.
  std::signal(SIGPIPE, SIG_IGN);

  app::start_logging();
  try {
    commands::register_all_commands(commands::registry());
  } catch (const AppError& e) {
    core::log_panic(e.printed());
    std::cerr << e.printed() << "\n";
    finish(1);
  }

  // Replies go to a private copy of standard output; descriptor 1 itself then
  // points at standard error, so a stray print from a library or a child
  // process can never break the one-JSON-line-per-message protocol.
  int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (reply_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) reply_fd = STDOUT_FILENO;
  static shell::LineWriter out(reply_fd);
  static shell::LineWriter err(STDERR_FILENO);
  // The application handle's event side, shared with whatever background
  // work start-up hands it to. invoke keeps standard output for the reply alone.
  static auto events = std::make_shared<shell::LineEventSink>(invoke ? err : out);

  std::shared_ptr<AppState> state;
  try {
    state = app::setup(events, invoke ? app::Launch::Invoke : app::Launch::Host);
  } catch (const AppError& e) {
    core::log_panic(e.printed());
    std::cerr << e.printed() << "\n";
    finish(1);
  }

  static shell::BlockingPool pool;
  static commands::Dispatcher dispatcher(state, *events, commands::registry(),
                                         [](std::function<void()> task) { pool.submit(std::move(task)); });
  if (shell::test_commands_enabled()) shell::add_test_commands(dispatcher);

  // The background integrity check never holds up the exit: it is told to
  // stop and the process ends under it (it only reads).
  auto stop_check = [&] {
    if (state->quick_check) state->quick_check->interrupt();
  };
  if (invoke) {
    int status = shell::run_invoke(dispatcher, args[1], args.size() > 2 ? args[2] : std::string_view(), out, pool);
    app::stop_background_work();
    stop_check();
    finish(status);
  }
  try {
    app::start_background(state);
  } catch (const AppError& e) {
    std::cerr << e.printed() << "\n";
    finish(1);
  }
  shell::serve_stdio(std::cin, dispatcher, out, pool);
  app::stop_background_work();
  app::stop_background();
  stop_check();
  finish(0);
}
