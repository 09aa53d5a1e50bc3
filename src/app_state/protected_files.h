#pragma once
// The files no command may write over, for the running program: the guard's
// protected set built from the process-wide state.
#include "app_state/app_state.h"
#include "file_safety/destination_guard.h"

namespace glimmerdeck::app_state {

// The protected set of the running program: its database, data folder, log
// folder, thumbnails root (previews and face crops live there), the imports
// folder beside it and the sync inbox, and the library's photo files (read
// when a check needs them).
file_safety::ProtectedFiles protected_files(AppState& state);

}  // namespace glimmerdeck::app_state
