#pragma once
// Background work started once AppState exists: the folder watcher, the
// once-set process values, the sync worker, the tray, the AI threads and,
// when sync is on, the LAN service. Subsystems plug their parts in through
// BackgroundHooks (filled in background_hooks.cpp); an empty slot is skipped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/events.h"
#include "db/connection.h"
#include "app_state/app_state.h"
#include "sync/discovery_info.h"

namespace glimmerdeck::app {

// A thread body; the token asks it to stop at process end.
using ThreadBody = std::function<void(std::stop_token)>;
// Starts a named background thread. The default starts a std::jthread kept
// until stop_background_work(); a thread that cannot be started logs an
// error line and ends the process.
using StartThread = std::function<void(std::string_view name, ThreadBody body)>;

// What the device identity step yields for the LAN advertisement.
struct LanIdentity {
  std::string device_id;
  std::string device_name;
  std::string public_key;
};

using sync::DiscoveryInfo;

struct BackgroundHooks {
  // The folder watcher's thread body: events, main connection, stop token.
  std::function<void(std::stop_token, std::shared_ptr<core::EventSink>, db::DbHandle)> watcher;
  // Sync housekeeping (it locks the connection itself and logs its counts)
  // and the start of the sync worker thread through `start`: one call.
  std::function<void(const db::DbHandle&, const StartThread& start)> sync_worker;
  // Builds the tray with the events side; failures are logged by the slot.
  std::function<void(std::shared_ptr<core::EventSink>)> tray;
  // The AI job-queue thread body.
  std::function<void(std::stop_token, db::DbHandle)> ai_queue;
  // Builds the image-embedding index through a connection of the read pool,
  // never the main one, and ends early once the token asks; throws AppError.
  std::function<void(const std::shared_ptr<db::ReadPool>&, std::stop_token)> clip_index;
  // Embeds the scene prompts from the models folder, ending before the next
  // prompt once the token asks; throws AppError.
  std::function<void(const std::filesystem::path& models_dir, std::stop_token)> scene_tags;
  // Removes what killed writers left in the program's own folders (the
  // thumbnails root and the folders beside it, the sync inbox, the models
  // folder: the configured one or the default), on a thread of its own.
  std::function<void(const std::filesystem::path& thumbs_root, const std::optional<std::filesystem::path>& models_dir)>
      sweep_temporaries;
  // Identity, LAN server and discovery; each throws AppError on failure.
  std::function<LanIdentity(db::Connection&)> load_identity;
  std::function<std::uint16_t()> lan_server;
  std::function<void(const DiscoveryInfo&)> discovery;
};

// The slots the program fills. The AI job worker is left out: the host alone
// starts it (app::start_background), so that `invoke` never runs queued jobs.
BackgroundHooks default_background_hooks();

// The start-up steps after AppState is registered, in order. Never throws.
// `start` defaults to the jthread starter described above.
void start_background_work(AppState& state, std::shared_ptr<core::EventSink> events, const BackgroundHooks& hooks,
                           const StartThread& start = {});

// Asks every thread started by the default starter to stop, then joins them.
void stop_background_work();

}  // namespace glimmerdeck::app
