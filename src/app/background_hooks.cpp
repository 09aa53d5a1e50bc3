// The one place where subsystems fill the start-up slots.
#include "app/background.h"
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
  return h;
}

}  // namespace glimmerdeck::app
