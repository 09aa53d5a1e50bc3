#pragma once
// The one application state every command receives.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "db/connection.h"
#include "db/quick_check.h"
#include "db/read_pool.h"

namespace glimmerdeck {

struct AppState {
  std::filesystem::path thumbs_root;
  db::DbHandle db;
  std::shared_ptr<db::ReadPool> read_pool;
  // The start-up integrity check running in the background; stopped before exit.
  std::shared_ptr<db::BackgroundCheck> quick_check;
  // Cancel flag of each cloud source's running sync loop.
  std::mutex sync_cancel_mutex;
  std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>> sync_cancel_flags;
};

}  // namespace glimmerdeck
