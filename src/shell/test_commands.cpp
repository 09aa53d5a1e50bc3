/*
 * Registers extra commands through which a whole-program test can steer timing and look at state.
 * Without the build's test hooks both functions shrink to stubs that report false and add nothing.
 * The two gate commands work as a pair on one process-wide set of names: one blocks until its name
 * is in the set, the other inserts it and wakes the waiters.
 */
#include "shell/test_commands.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "ai/clip/index.h"

namespace glimmerdeck::shell {

#if !GLIMMERDECK_TEST_HOOKS

bool test_commands_enabled() { return false; }
void add_test_commands(commands::Dispatcher&) {}

#else

bool test_commands_enabled() {
  // getenv gives null for an unset variable, so v is tested before the comparison; a value such as
  // "true" counts as off.
  const char* v = std::getenv("GLIMMERDECK_TEST_COMMANDS");
  return v && std::string_view(v) == "1";
}

namespace {
// Named gates: a test holds an asynchronous command open until it says so,
// instead of guessing how long a sleep keeps it running.
struct Gates {
  std::mutex m;
  std::condition_variable cv;
  // Names are only ever added: a gate opened before its waiter arrives lets it through at once,
  // and it stays open for the rest of the process.
  std::set<std::string> open;
};
Gates& gates() {
  static Gates g;
  return g;
}
}  // namespace

void add_test_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add_extra("test_sleep_async", commands::Shape::Async,
                       [](commands::Context&, const commands::Args& args) -> Json {
                         std::uint32_t ms = args.u32("ms");
                         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                         return ms;
                       });
  dispatcher.add_extra("test_gate_wait_async", commands::Shape::Async,
                       [](commands::Context&, const commands::Args& args) -> Json {
                         std::string name = args.str("name");
                         Gates& g = gates();
                         // The wait gives up this lock while it blocks, which lets test_gate_open
                         // take the mutex and insert the name.
                         std::unique_lock lk(g.m);
                         // Bounded, so that a test that forgets to open it still ends.
                         bool opened = g.cv.wait_for(lk, std::chrono::minutes(2), [&] { return g.open.count(name) != 0; });
                         return opened;
                       });
  dispatcher.add_extra("test_gate_open", commands::Shape::Sync,
                       [](commands::Context&, const commands::Args& args) -> Json {
                         std::string name = args.str("name");
                         Gates& g = gates();
                         {
                           std::lock_guard lk(g.m);
                           g.open.insert(std::move(name));
                         }
                         // All gates share one condition variable, so waking a single waiter could
                         // pick one waiting for another name and leave the right one asleep.
                         g.cv.notify_all();
                         return nullptr;
                       });
  dispatcher.add_extra("test_emit_event", commands::Shape::Sync,
                       [](commands::Context& ctx, const commands::Args& args) -> Json {
                         std::string name = args.str("name");
                         const nlohmann::json* payload = args.find("payload");
                         // A missing payload is emitted as JSON null.
                         ctx.events.emit(name, payload ? Json(*payload) : Json(nullptr));
                         return nullptr;
                       });
  // Asked without waiting for the index: a build under way answers at once.
  dispatcher.add_extra("test_clip_index_state", commands::Shape::Sync,
                       [](commands::Context&, const commands::Args&) -> Json {
                         if (ai::clip_index_building()) return "building";
                         return ai::clip_index_built() ? "built" : "none";
                       });
}

#endif

}  // namespace glimmerdeck::shell
