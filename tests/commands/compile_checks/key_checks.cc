// Compiled by ctest (compile_checks.cmake), never linked: with GD_CASE 1 or 2
// a handler reads a key its catalogue row lacks, or reads a key as another
// type than its row gives, and the compiler must stop on the check.
#include "commands/command_args.h"

namespace glimmerdeck::commands {

std::int64_t probe(const CommandArgs<"activity_list">& args) {
#if GD_CASE == 1
  return args.opt_i64("limits"_key).value_or(50);
#elif GD_CASE == 2
  return static_cast<std::int64_t>(args.opt_u64("limit"_key).value_or(50));
#else
  return args.opt_i64("limit"_key).value_or(50);
#endif
}

}  // namespace glimmerdeck::commands
