#pragma once
// `glimmerdeck invoke NAME [JSON]`: one command, its answer, an exit status.
#include <string_view>

#include "commands/dispatcher.h"
#include "shell/blocking_pool.h"
#include "shell/output.h"

namespace glimmerdeck::shell {

inline constexpr int kExitOk = 0;
inline constexpr int kExitCommandFailed = 1;
inline constexpr int kExitUsage = 2;

// Runs the command with the JSON argument object (empty text: {}), writes
// the reply value (or the error value, a JSON string) as one line to `out`
// and returns 0 on success, 1 when the command answered an error, 2 when
// the argument text is not JSON.
int run_invoke(commands::Dispatcher& dispatcher, std::string_view name, std::string_view json_text,
               LineWriter& out, BlockingPool& pool);

}  // namespace glimmerdeck::shell
