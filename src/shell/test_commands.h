#pragma once
// Commands for whole-program tests only, outside the catalogue. They exist
// only in builds with test hooks, and are served only when the environment
// variable GLIMMERDECK_TEST_COMMANDS is "1" (read once, at start-up):
//   test_sleep_async {"ms": u32}               asynchronous; sleeps, answers ms
//   test_gate_wait_async {"name": text}        asynchronous; waits (at most 2 min) until
//                                              the gate is opened, answers whether it was
//   test_gate_open {"name": text}              synchronous; opens the gate, answers null
//   test_emit_event  {"name": text, "payload"} synchronous; emits the event, answers null
//   test_clip_index_state {}                   synchronous; "none", "building" or "built":
//                                              where the image index's start-up build is
#include "commands/dispatcher.h"

namespace glimmerdeck::shell {

bool test_commands_enabled();
void add_test_commands(commands::Dispatcher& dispatcher);

}  // namespace glimmerdeck::shell
