// The one place where subsystems fill the start-up slots.
#include "app/background.h"
#include "ai/clip/index.h"
#include "ai/scene_tag/scene_tag.h"
#include "app/tray.h"
#include "import/watcher.h"
#include "share/server.h"

namespace glimmerdeck::app {

BackgroundHooks default_background_hooks() {
  BackgroundHooks h;
  h.watcher = [](std::stop_token stop, std::shared_ptr<core::EventSink> events, db::DbHandle db) {
    import::watch_folders_thread(stop, std::move(events), std::move(db));
  };
  // Without a tray host this logs "tray build failed: …" and goes on.
  h.tray = [](std::shared_ptr<core::EventSink> events) { build_tray_at_startup(std::move(events)); };
  // The LAN server; identity and discovery are not built yet, so sync on
  // brings up the server alone.
  h.lan_server = [] { return share::ensure_lan_server(); };
  // The CLIP index from the stored embeddings, once, under the main lock.
  h.clip_index = [](db::Connection& conn) { ai::ensure_clip_index(conn); };
  // The scene prompts when a models folder is set at start-up.
  h.scene_tags = [](const std::filesystem::path& dir) { ai::build_scene_prompt_embeddings(dir); };
  ai::install_scene_prompts_probe();
  return h;
}

}  // namespace glimmerdeck::app
