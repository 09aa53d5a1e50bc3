#pragma once
// The import and rescan operations behind the front end's commands.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/events.h"
#include "app_state/app_state.h"

namespace glimmerdeck::import {

// Throws NotFound naming `folder` unless it is an existing folder (a link to
// one counts): "folder F not found", or "F is not a folder". A path that is
// the connection's database through a link is refused before that, as the
// scan refuses it (Invalid "the folder names the library database"), and so
// is the program's data folder or a folder inside it (Invalid "F is the
// program's data folder", "F is inside the program's data folder"; a folder
// under its `_imports` excepted).
void require_folder(const db::Connection& conn, const std::filesystem::path& folder);

// Scans `folder` into the library; answers the number of rows created. An
// unknown library or a path that is not a folder is refused first (NotFound).
std::uint64_t import_folder(AppState& state, core::EventSink& events, std::int64_t library_id,
                            const std::string& folder);

// Scans the library's own root folder again; fails with NotFound "library N
// not found" for an unknown library and "library root P is not reachable"
// for a root that is missing or not a folder, before any scan starts.
std::uint64_t rescan_library(AppState& state, core::EventSink& events, std::int64_t library_id);

}  // namespace glimmerdeck::import
