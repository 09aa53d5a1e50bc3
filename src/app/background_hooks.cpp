// The one place where subsystems fill the start-up slots.
#include "app/background.h"
#include "ai/clip/index.h"
#include "ai/registry/models.h"
#include "ai/scene_tag/scene_tag.h"
#include "app/tray.h"
#include "core/logging.h"
#include "core/paths.h"
#include "import/watcher.h"
#include "lan/server.h"
#include "sync/discovery.h"
#include "sync/identity.h"
#include "sync/routes.h"
#include "sync/routes_mobile.h"
#include "sync/worker.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"
#include "util/thread_priority.h"

namespace glimmerdeck::app {
namespace {

// A writer still at work has touched its temporary within the hour.
constexpr std::chrono::hours kStaleAfter{1};

void sweep_owned_folders(const std::filesystem::path& thumbs_root, const std::optional<std::filesystem::path>& models) {
  // The data folder holds the library database: a backup's snapshot, a
  // restore's scratch copy or an unfinished pre-restore copy that a kill
  // left beside it would otherwise stay there for good.
  std::vector<std::filesystem::path> folders = {core::resolve_data_dir(), thumbs_root, core::resolve_sync_inbox_dir(),
                                                models ? *models : ai::default_models_dir()};
  if (thumbs_root.has_parent_path()) {
    // Face crops and imported originals live beside the thumbnails root.
    folders.push_back(thumbs_root.parent_path() / "face_thumbs");
    folders.push_back(core::imports_dir(thumbs_root, "-").parent_path());
  }
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += file_safety::sweep_stale_temporaries(folder, kStaleAfter);
  // And those a killed writer left in the user's folders (backups, exports).
  removed += file_safety::sweep_recorded_temporaries(core::temporary_journal_dir(), kStaleAfter);
  core::logger("glimmerdeck_lib")->info("removed {} stale temporary files", removed);
}

}  // namespace

BackgroundHooks default_background_hooks() {
  BackgroundHooks h;
  h.watcher = [](std::stop_token stop, std::shared_ptr<core::EventSink> events, db::DbHandle db) {
    util::lower_thread_priority();
    import::watch_folders_thread(stop, std::move(events), std::move(db));
  };
  // Without a tray host this logs "tray build failed: …" and goes on.
  h.tray = [](std::shared_ptr<core::EventSink> events) { build_tray_at_startup(std::move(events)); };
  // The /sync routes, the start-up housekeeping and the worker thread.
  h.sync_worker = [](const db::DbHandle& db, const StartThread& start) {
    sync::install_sync_routes();
    sync::install_mobile_routes();
    sync::run_startup_housekeeping(db);
    start("sync worker", [db, timings = sync::worker_timings_from_env()](std::stop_token stop) {
      sync::sync_worker_loop(stop, db, timings);
    });
  };
  h.load_identity = [](db::Connection& conn) {
    auto id = sync::load_or_create_identity(conn);
    return LanIdentity{id.device_id, id.device_name, id.public_key};
  };
  h.lan_server = [] { return lan::ensure_lan_server(); };
  // The CLIP index from the stored embeddings, once, read on a pooled
  // connection: the main connection stays free for the commands.
  // Nobody waits for it: it runs below the commands' priority.
  h.clip_index = [](const std::shared_ptr<db::ReadPool>& pool, std::stop_token stop) {
    if (!pool) throw AppError::other("no read pool");
    util::lower_thread_priority();
    ai::build_clip_index(*pool, std::move(stop));
  };
  // The scene prompts when a models folder is set at start-up.
  h.scene_tags = [](const std::filesystem::path& dir, std::stop_token stop) {
    ai::build_scene_prompt_embeddings(dir, std::move(stop));
  };
  ai::install_scene_prompts_probe();
  h.sweep_temporaries = sweep_owned_folders;
  h.discovery = [](const DiscoveryInfo& d) {
    sync::start_discovery(d);
  };
  return h;
}

}  // namespace glimmerdeck::app
