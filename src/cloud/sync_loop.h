#pragma once
// The per-source sync loop: list, queue, download, import.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cloud/progress.h"
#include "cloud/provider.h"
#include "cloud/rate_limit.h"
#include "cloud/source_assets.h"
#include "core/events.h"
#include "db/connection.h"
#include "app_state/app_state.h"

namespace glimmerdeck::import {
class FolderBatchImport;
}

namespace glimmerdeck::cloud {

// What a run needs from its surroundings; tests replace the clock, the
// sleeper, the provider and the importer.
struct SyncEnv {
  core::EventSink* events = nullptr;
  std::filesystem::path thumbs_root;
  std::function<SystemTime()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::unique_ptr<CloudProvider>(std::string_view)> provider;
  // Hands the download folder (or the files just finished) to the importer.
  std::function<void(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files)> import;
  // Tells the importer of a file just finished in the folder, ahead of its
  // import; may be empty.
  std::function<void(const std::filesystem::path& folder, const std::filesystem::path& file)> finished;
};
// The real clock, sleeps, provider_for and the folder importer of `library_id`
// (one run per env: the importer remembers the folder between its batches).
SyncEnv default_sync_env(core::EventSink& events, const std::filesystem::path& thumbs_root, const db::DbHandle& db,
                         std::int64_t library_id);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Registers a fresh cancel flag (setting the older run's), then starts the
// run through `spawn` (a thread of its own when empty) and returns at once.
void spawn_source_sync(AppState& state, core::EventSink& events,
                       const std::function<void(std::function<void()>)>& spawn, std::int64_t library_id,
                       std::int64_t source_id);
// The task body: runs and, on an error, logs it, stores it in last_error and
// reports "error".
void source_sync_task(const SyncEnv& env, const db::DbHandle& db, std::int64_t library_id, std::int64_t source_id,
                      const CancelFlag& cancel);
// One run. Throws AppError when a step ends it.
void run_source_sync(const SyncEnv& env, const db::DbHandle& db, std::int64_t library_id, std::int64_t source_id,
                     const CancelFlag& cancel);
// scan_folder on the folder when it exists; a failure is logged only.
void flush_source_imports(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                          const std::filesystem::path& folder);
// The same through a run's batch importer, which indexes only the files just
// finished once it has scanned the folder (the rows and events of scan_folder).
void flush_source_imports(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                          import::FolderBatchImport& batch, const std::vector<std::filesystem::path>& finished);

// Waits between empty pages of a provider that waits on the user.
inline constexpr std::chrono::seconds kEmptyPageWait{5};
inline constexpr std::chrono::minutes kEmptyPageLimit{30};

}  // namespace glimmerdeck::cloud
