#pragma once
// Source assets, the download queue and the per-source sync loop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/provider.h"
#include "cloud/rate_limit.h"
#include "core/events.h"
#include "db/connection.h"
#include "state/state.h"
#include "util/json.h"

namespace glimmerdeck::import {
class FolderBatchImport;
}

namespace glimmerdeck::cloud {

// ---- Source assets and the download queue ----

struct LoadedSource {
  std::string uuid;
  std::string provider;
  std::string sync_mode;
  SyncFilters filters;  // empty lists when the stored text is NULL or does not parse
};
// Throws Db (also "Query returned no rows"). Takes the lock.
LoadedSource load_source(const db::DbHandle& db, std::int64_t source_id);
void upsert_source_album(const db::DbHandle& db, std::int64_t source_id, const RemoteAlbum& album);
// Inserts or refreshes the asset (remote_path keeps its first value) and
// queues it unless it has a queue row already. Answers the asset id.
std::int64_t upsert_source_asset(const db::DbHandle& db, std::int64_t source_id, const RemoteItem& item);
std::optional<std::string> get_delta_cursor(const db::DbHandle& db, std::int64_t source_id);
void save_delta_cursor(const db::DbHandle& db, std::int64_t source_id, const std::optional<std::string>& cursor);
void set_source_error(const db::DbHandle& db, std::int64_t source_id, std::string_view text);

// The source's download folder (<parent of thumbnails root>/_imports/<uuid>),
// created; joined with `file_name` unless it is empty. Throws Other for a
// uuid that is not a source uuid or a name that is not a single component.
std::filesystem::path source_import_dir(const std::filesystem::path& thumbs_root, std::string_view uuid,
                                        std::string_view file_name);

// The remote name as one safe file name: separators, NUL and control
// characters become "_", and "", "." and ".." become "_".
std::string sanitize_remote_name(std::string_view filename);
// The local file name of an asset: the remote name when it is safe, no
// earlier asset of the source has it and it does not end like a tagged name
// ("<stem> (<digits>).<ext>"); otherwise "<stem> (<asset id>).<ext>" of the
// sanitised name. Distinct assets never share a name.
std::string local_file_name(std::int64_t asset_id, std::string_view filename, bool repeated);

// Links each (asset id, downloaded path) to the library photo with exactly
// that path. Answers the number of assets linked (0 after a failure, which
// is otherwise ignored). Takes the lock.
std::int64_t link_source_assets(const db::DbHandle& db, std::int64_t library_id,
                                const std::vector<std::pair<std::int64_t, std::string>>& downloaded);

struct QueuedDownload {
  std::int64_t id = 0;
  std::int64_t source_asset_id = 0;
  std::string remote_id;
  std::optional<std::string> remote_path;
  std::string filename;
  std::optional<std::int64_t> size_bytes;
  std::int64_t bytes_done = 0;
  std::int64_t attempts = 0;
};

// ---- Progress reports ----

inline constexpr const char* kCloudProgressEvent = "cloud-source-progress";

struct CloudSourceProgress {
  std::int64_t source_id = 0;
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
  std::int64_t bytes_total = 0;
  std::int64_t bytes_done = 0;
  std::string current_filename;
  std::string state;
  Json to_json() const;
};
void emit_source_progress(core::EventSink& events, const CloudSourceProgress& p);
void emit_source_state(core::EventSink& events, std::int64_t source_id, std::string_view state);

// ---- The sync loop ----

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
