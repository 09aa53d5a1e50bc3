/*
 * Parses the argument text first, so malformed JSON ends with the usage status before anything is
 * dispatched, then blocks on a future until the command answers.
 */
#include "shell/invoke.h"

#include <future>

#include <fmt/format.h>

#include "util/tracked_json.h"

namespace glimmerdeck::shell {

int run_invoke(commands::Dispatcher& dispatcher, std::string_view name, std::string_view json_text,
               LineWriter& out, BlockingPool& pool) {
  commands::Call call;
  call.name = std::string(name);
  if (json_text.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    try {
      auto parsed = util::parse_json_tracking(json_text);
      call.payload = std::move(parsed.value);
      call.duplicate_keys = std::move(parsed.duplicate_keys);
    } catch (const util::JsonSyntaxError& e) {
      out.write_line(dump_json(Json(fmt::format("invalid JSON arguments: {}", e.what()))));
      return kExitUsage;
    }
  }
  std::promise<commands::Outcome> answered;
  auto future = answered.get_future();
  dispatcher.dispatch(std::move(call), [&answered](commands::Outcome o) { answered.set_value(std::move(o)); });
  commands::Outcome o = future.get();
  // The callback works on a promise local to this function; waiting for the pool lets a worker
  // still returning from set_value finish before that promise is destroyed.
  pool.wait_idle();
  out.write_line(o.value_text());
  return o.ok ? kExitOk : kExitCommandFailed;
}

}  // namespace glimmerdeck::shell
