#pragma once
// The import and rescan operations behind the front end's commands.
#include <cstdint>
#include <string>

#include "core/events.h"
#include "app_state/app_state.h"

namespace glimmerdeck::import {

// Scans `folder` into the library; answers the number of rows created.
std::uint64_t import_folder(AppState& state, core::EventSink& events, std::int64_t library_id,
                            const std::string& folder);

// Scans the library's own root folder again; fails with the database's
// no-row error for an unknown library, before any scan starts.
std::uint64_t rescan_library(AppState& state, core::EventSink& events, std::int64_t library_id);

}  // namespace glimmerdeck::import
