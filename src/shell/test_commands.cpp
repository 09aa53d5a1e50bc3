#include "shell/test_commands.h"

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace glimmerdeck::shell {

bool test_commands_enabled() {
  const char* v = std::getenv("GLIMMERDECK_TEST_COMMANDS");
  return v && std::string_view(v) == "1";
}

void add_test_commands(commands::Dispatcher& dispatcher) {
  dispatcher.add_extra("test_sleep_async", commands::Shape::Async,
                       [](commands::Context&, const commands::Args& args) -> Json {
                         std::uint32_t ms = args.u32("ms");
                         std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                         return ms;
                       });
  dispatcher.add_extra("test_emit_event", commands::Shape::Sync,
                       [](commands::Context& ctx, const commands::Args& args) -> Json {
                         std::string name = args.str("name");
                         const nlohmann::json* payload = args.find("payload");
                         ctx.events.emit(name, payload ? Json(*payload) : Json(nullptr));
                         return nullptr;
                       });
}

}  // namespace glimmerdeck::shell
