#pragma once
// Process start-up: logging, panic hook, data paths, database, AppState.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/events.h"
#include "app_state/app_state.h"

namespace glimmerdeck::app {

// run() steps 1–5: log folder, log file, logger, panic hook, start line.
void start_logging();

// The thumbnails root: `thumbs.root_override` when it names an existing
// folder, else the default folder.
std::filesystem::path choose_thumbs_root(const std::filesystem::path& db_path,
                                         const std::filesystem::path& default_dir);

// Who runs the process: the stdio host, or `invoke` for one command.
enum class Launch { Host, Invoke };

// The setup hook: paths, database, read pool, default library, AppState.
// `events` is the application handle's event side (tray clicks and
// background work report there); null drops every event. `invoke` starts
// neither the index build nor the scene prompts: its one command builds the
// index itself when it needs it, and one that does not never pays for it.
std::shared_ptr<AppState> setup(std::shared_ptr<core::EventSink> events = nullptr, Launch launch = Launch::Host);

// The long-lived background threads of the stdio host, started after setup():
// for now the AI job worker, on its own handle of the main connection.
// `invoke` runs none of them. stop_background() stops and joins them.
void start_background(const std::shared_ptr<AppState>& state);
void stop_background();

// Returns the default library's id, creating "My Library" when none exists.
std::int64_t ensure_default_library(db::Connection& conn);

}  // namespace glimmerdeck::app
