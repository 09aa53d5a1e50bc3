/*
 * Runs the start-up sequence of optional background hooks and later stops the threads it began.
 * start_background_work() goes through the slots in a fixed order, giving thread bodies to a
 * starter and calling the other hooks directly. The default starter keeps its threads in one
 * mutex-guarded list, which stop_background_work() takes over, signals and joins. The LAN steps
 * come last because they leave the function early when sync is off or a step fails.
 */
#include "app/background.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/logging.h"
#include "core/models_dir.h"
#include "sync/discovery.h"
#include "lan/router.h"

namespace glimmerdeck::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "glimmerdeck_lib";

std::mutex g_threads_mutex;
std::vector<std::jthread>& threads() {
  // Never deleted, so no jthread destructor runs at static destruction, where it would request a
  // stop and wait for the join.
  static auto* list = new std::vector<std::jthread>();
  return *list;
}

void default_start(std::string_view name, ThreadBody body) {
  std::string what(name);
  try {
    std::jthread t([what, body = std::move(body)](std::stop_token stop) {
      // An exception that left the thread function would call std::terminate.
      try {
        body(stop);
      } catch (const std::exception& e) {
        core::log_panic(what + " thread: " + e.what());
      }
    });
    std::lock_guard lock(g_threads_mutex);
    threads().push_back(std::move(t));
  } catch (const std::system_error& e) {
    auto log = core::logger(kTarget);
    log->error("failed to start the {} thread: {}", what, e.what());
    // std::_Exit runs no destructors or exit handlers, so the line has to be flushed here.
    log->flush();
    std::_Exit(1);
  }
}

// The text of one setting; nothing on a missing row, NULL or an error.
std::optional<std::string> setting_text(db::Connection& conn, std::string_view sql) {
  try {
    auto st = conn.prepare_cached(sql);
    if (!st->step()) return std::nullopt;
    return st->opt_text(0);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// A missing row, a failed query or text such as "true" all count as off.
bool exactly_one(db::Connection& conn, std::string_view sql) {
  auto v = setting_text(conn, sql);
  return v && *v == "1";
}

void load_clip_index_at_start(const std::shared_ptr<db::ReadPool>& pool, std::stop_token stop,
                              const std::function<void(const std::shared_ptr<db::ReadPool>&, std::stop_token)>& build) {
  // An AppError ends as a warning, and the thread then finishes normally.
  try {
    build(pool, std::move(stop));
  } catch (const AppError& e) {
    auto log = core::logger(kTarget);
    if (log->should_log(spdlog::level::warn)) log->warn("clip: background index build failed: {}", e.printed());
  }
}

void build_scene_embeddings_at_start(const fs::path& dir, std::stop_token stop,
                                     const std::function<void(const fs::path&, std::stop_token)>& build) {
  try {
    build(dir, std::move(stop));
  } catch (const AppError& e) {
    auto log = core::logger(kTarget);
    if (log->should_log(spdlog::level::warn)) log->warn("scene_tag: build_embeddings failed: {}", e.printed());
  }
}

}  // namespace

void start_background_work(AppState& state, std::shared_ptr<core::EventSink> events, const BackgroundHooks& hooks,
                           const StartThread& start_arg) {
  const StartThread start = start_arg ? start_arg : StartThread(default_start);
  // Threads capture this shared handle rather than the AppState reference, which may not outlive
  // them.
  const db::DbHandle db = state.db;

  // Folder watcher.
  if (hooks.watcher) {
    start("folder watcher", [w = hooks.watcher, events, db](std::stop_token stop) { w(stop, events, db); });
  }
  // GLOBAL_DB: the LAN router's handle on the main connection.
  lan::set_sync_context(db);
  // Sync housekeeping and worker.
  if (hooks.sync_worker) hooks.sync_worker(db, start);
  // Tray.
  if (hooks.tray) hooks.tray(events);
  // AI job queue.
  if (hooks.ai_queue) {
    start("AI job queue", [q = hooks.ai_queue, db](std::stop_token stop) { q(stop, db); });
  }
  // CLIP index, one pass.
  if (hooks.clip_index) {
    start("CLIP index", [b = hooks.clip_index, pool = state.read_pool](std::stop_token stop) {
      load_clip_index_at_start(pool, std::move(stop), b);
    });
  }
  // Models folder: the text as stored, white space kept.
  std::optional<fs::path> models;
  {
    auto conn = db->lock();
    auto v = setting_text(*conn, "SELECT value FROM settings WHERE key = 'ai.models_dir'");
    // An empty value counts as unset, so the sweep gets nullopt and the scene tags are skipped.
    if (v && !v->empty()) models = fs::path(*v);
    core::set_models_dir_once(models);
  }
  if (hooks.sweep_temporaries) {
    start("temporary sweep", [s = hooks.sweep_temporaries, root = state.thumbs_root, models](std::stop_token) {
      s(root, models);
    });
  }
  if (models && hooks.scene_tags) {
    start("scene tags", [b = hooks.scene_tags, dir = *models](std::stop_token stop) {
      build_scene_embeddings_at_start(dir, std::move(stop), b);
    });
  }
  // LAN service, only when sync is on.
  bool hub = false;
  std::optional<LanIdentity> identity;
  {
    // One lock covers both settings and load_identity, which works on the locked connection; it is
    // released before the server starts.
    auto conn = db->lock();
    if (!exactly_one(*conn, "SELECT value FROM settings WHERE key = 'sync.enabled'")) return;
    hub = exactly_one(*conn, "SELECT value FROM settings WHERE key = 'sync.hub_mode'");
    if (hooks.load_identity) {
      try {
        identity = hooks.load_identity(*conn);
      } catch (const AppError&) {
        return;
      }
    }
  }
  if (!hooks.lan_server) return;
  std::uint16_t port = 0;
  // Discovery advertises the port returned here, so a server that fails to start is not announced.
  try {
    port = hooks.lan_server();
  } catch (const AppError&) {
    return;
  }
  // Discovery advertises the identity; without one it has nothing to say.
  if (!identity || !hooks.discovery) return;
  try {
    hooks.discovery(DiscoveryInfo{sync::lan_instance_name(identity->device_id), port, identity->device_id,
                                  identity->device_name, identity->public_key, hub});
  } catch (const AppError&) {
  }
}

void stop_background_work() {
  // The advertisement says goodbye (TTL 0) before the process goes.
  sync::stop_discovery();
  std::vector<std::jthread> list;
  {
    std::lock_guard lock(g_threads_mutex);
    // Taken out under the lock but joined outside it, so a body still calling default_start cannot
    // block on the mutex while being waited for. A second call finds the list empty.
    list.swap(threads());
  }
  // Signal all before joining: threads needing 2 s and 3 s to wind down then take about 3 s
  // together, not 5.
  for (auto& t : list) t.request_stop();
  for (auto& t : list)
    if (t.joinable()) t.join();
}

}  // namespace glimmerdeck::app
