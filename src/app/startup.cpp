#include "app/startup.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <system_error>

#include "ai/queue/analysis.h"
#include "ai/queue/worker.h"
#include "core/logging.h"
#include "core/paths.h"
#include "app/background.h"
#include "app_state/settings.h"
#include "trash/trash.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::app {

namespace fs = std::filesystem;

void start_logging() {
  fs::path dir = core::resolve_log_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / "glimmerdeck.log";
  core::init_logging(file);
  core::install_panic_hook();
  core::logger("glimmerdeck_lib")->info("====== GlimmerDeck starting (log @ {}) ======", util::path_text(file));
}

fs::path choose_thumbs_root(const fs::path& db_path, const fs::path& default_dir) {
  try {
    db::Connection tmp(db_path);
    auto v = tmp.query_opt_text("SELECT value FROM settings WHERE key = 'thumbs.root_override'");
    if (v && !util::trim(*v).empty()) {
      std::error_code ec;
      if (fs::is_directory(fs::path(*v), ec)) return fs::path(*v);
    }
  } catch (const AppError&) {
  }
  return default_dir;
}

std::int64_t ensure_default_library(db::Connection& conn) {
  // The look-up and the insert share one write transaction, so processes
  // starting together on a fresh data folder make one default library, not one each.
  db::Transaction tx(conn);
  try {
    auto st = conn.prepare_cached("SELECT id FROM libraries WHERE is_default = 1 LIMIT 1");
    if (st->step()) {
      const std::int64_t id = st->get_i64(0);
      st->reset();
      tx.commit();
      return id;
    }
  } catch (const AppError&) {
    // Any failure leads on to creating the library.
  }
  fs::path root = core::default_library_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  conn.execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES (?1, ?2, ?3, 1)",
               util::uuid_v4(), "My Library", util::path_text(root));
  const std::int64_t id = conn.last_insert_rowid();
  tx.commit();
  return id;
}

std::shared_ptr<AppState> setup(std::shared_ptr<core::EventSink> events, Launch launch) {
  if (!events) events = std::make_shared<core::NullEventSink>();
  auto log = core::logger("glimmerdeck_lib");
  auto started = std::chrono::steady_clock::now();
  fs::path db_path = core::resolve_db_path();
  fs::path default_thumbs = core::resolve_thumbnails_dir();
  fs::path thumbs_root = choose_thumbs_root(db_path, default_thumbs);
  log->info("DB at {}", util::path_text(db_path));
  log->info("Thumbnails at {}", util::path_text(thumbs_root));
  core::set_thumbs_root_once(thumbs_root);
  // Partial files a kill leaves in the user's folders are known at the next
  // start only through this record; the program's own folders are swept whole.
  file_safety::set_temporary_journal(core::temporary_journal_dir(), {core::resolve_data_dir()});

  auto state = std::make_shared<AppState>();
  state->thumbs_root = thumbs_root;
  state->db = db::open_database(db_path);
  state->read_pool = db::build_read_pool(db_path);
  {
    auto conn = state->db->lock();
    ensure_default_library(*conn);
    // Trash past its retention goes before any command is served; the count
    // and any failure are of no interest here.
    try {
      trash::purge_expired_trash(*conn);
    } catch (const AppError&) {
    }
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  log->info("database ready in {:.1f} ms", ms);
  state->quick_check = std::make_shared<db::BackgroundCheck>(db_path);
  BackgroundHooks hooks = default_background_hooks();
  if (launch == Launch::Invoke) {
    hooks.clip_index = nullptr;
    hooks.scene_tags = nullptr;
  }
  start_background_work(*state, events, hooks);
  return state;
}

namespace {

std::mutex g_background_mutex;
std::jthread* g_ai_worker = nullptr;  // never freed: the process may end without stop_background()

}  // namespace

// The AI-queue slot of the background sequence.
void start_ai_queue_worker(const std::shared_ptr<AppState>& state) {
  ai::AnalysisTable table;
  ai::register_ai_analyses(table);
  std::lock_guard lock(g_background_mutex);
  if (g_ai_worker) return;
  try {
    g_ai_worker = new std::jthread(ai::start_ai_worker(state->db, std::move(table)));
  } catch (const std::system_error& e) {
    core::log_panic("failed to spawn thread");
    throw AppError::other("failed to spawn thread");
  }
}

void start_background(const std::shared_ptr<AppState>& state) { start_ai_queue_worker(state); }

void stop_background() {
  std::lock_guard lock(g_background_mutex);
  if (g_ai_worker) {
    g_ai_worker->request_stop();
    if (g_ai_worker->joinable()) g_ai_worker->join();
  }
}

}  // namespace glimmerdeck::app
