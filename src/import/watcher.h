#pragma once
// The watch-folder thread: watches every enabled watch folder, collects the
// folders where media files appeared or changed, and scans them once the
// notifications have been quiet for the window. Files still being written are
// left out of a scan and picked up when they are closed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/events.h"
#include "db/connection.h"
#include "import/scanner.h"

namespace glimmerdeck::import {

struct WatchRoot {
  std::int64_t library_id = 0;
  std::filesystem::path root;
};

struct WatcherOptions {
  std::chrono::milliseconds quiet{250};
  // The scan of one folder; default: scan_folder on the main connection.
  std::function<std::uint64_t(std::int64_t library_id, const std::filesystem::path& folder, const ScanHooks& hooks)>
      scan;
  // Called once every root has been given its watch, at start and after each
  // reading of a changed list (tests wait for it).
  std::function<void()> on_ready;
};

// Whether `root` is a leading part of `path`, compared component by component.
bool path_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The enabled watch folders in query order; empty when the query fails.
std::vector<WatchRoot> read_watch_list(db::Connection& conn);

// Makes every running watcher thread read the list again: folders added are
// watched and folders removed released. Returns true once each thread has
// done so, false after `patience` (a thread in the middle of a long scan does
// it after). Never call it holding the main connection's lock: the threads
// read the list through it. Returns true at once when no thread runs.
bool reload_watch_folders(std::chrono::milliseconds patience = std::chrono::seconds(5));

// Runs until the stop token is triggered or the watcher cannot be created.
void watch_folders_thread(std::stop_token stop, std::shared_ptr<core::EventSink> events, db::DbHandle db,
                          WatcherOptions options = {});

}  // namespace glimmerdeck::import
