/*
 * Sends the loggers to one shared sink and records crashes there. init_logging picks the sink,
 * logger creates named loggers on demand over it, and the terminate and signal handlers write a
 * backtrace through log_panic before the process dies. Call init_logging early: a logger handed
 * out before it keeps its old sink.
 */
#include "core/logging.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace glimmerdeck::core {

namespace {
std::mutex g_mutex;
spdlog::sink_ptr g_sink;
std::filesystem::path g_log_path;

// Call with g_mutex held, as logger does; it may create g_sink. Before init_logging the output
// goes to standard error.
spdlog::sink_ptr current_sink() {
  if (!g_sink) g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return g_sink;
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "  ";
    // backtrace_symbols returns null when memory runs out; the frames then print as question
    // marks.
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  // The strings live inside the one block that holds the array, so only the array is freed.
  std::free(symbols);
  return out;
}

void on_terminate() {
  std::string what = "terminate called";
  // Null when terminate was called without an active exception; the default text then stays.
  if (auto ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  // Log first, then restore the default SIGABRT action, so that abort does not enter on_signal and
  // log a second panic.
  log_panic(what);
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void on_signal(int sig) {
  // After logging, the default action is restored and the signal raised again, so the process
  // still ends with the original signal.
  log_panic(fmt::format("fatal signal {} ({})", sig, strsignal(sig)));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

bool init_logging(const std::filesystem::path& log_file) {
  std::lock_guard lock(g_mutex);
  g_log_path = log_file;
  bool opened = false;
  try {
    // The false argument means no truncation, so earlier log content is kept.
    g_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false);
    opened = true;
  } catch (const spdlog::spdlog_ex&) {
    g_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  spdlog::set_level(spdlog::level::info);
  // Clears the registry so that later logger calls build new loggers on the new sink.
  spdlog::drop_all();
  auto def = std::make_shared<spdlog::logger>("glimmerdeck_lib", g_sink);
  spdlog::set_default_logger(def);
  spdlog::flush_on(spdlog::level::info);
  // Runs after the info default, so levels from the environment override it.
  if (const char* levels = std::getenv("GLIMMERDECK_LOG")) spdlog::cfg::helpers::load_levels(levels);
  return opened;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  std::lock_guard lock(g_mutex);
  // Checked again under the lock, since another thread may have registered the name meanwhile and
  // spdlog refuses duplicates.
  if (auto existing = spdlog::get(name)) return existing;
  auto lg = std::make_shared<spdlog::logger>(name, current_sink());
  lg->flush_on(spdlog::level::info);
  // register_logger applies levels loaded from GLIMMERDECK_LOG.
  spdlog::initialize_logger(lg);
  return lg;
}

std::filesystem::path log_file_path() {
  std::lock_guard lock(g_mutex);
  return g_log_path;
}

void log_panic(std::string_view description) {
  auto lg = logger("glimmerdeck_lib");
  lg->error("PANIC: {}\n{}", description, backtrace_text());
  lg->flush();
}

void install_panic_hook() {
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_signal);
}

}  // namespace glimmerdeck::core
