#include "commands/registry.h"

namespace glimmerdeck::commands {

// Each feature's wrappers file defines one of these.
void register_settings_commands(Registry& r);

void register_all_commands(Registry& r) {
  register_settings_commands(r);
}

}  // namespace glimmerdeck::commands
