#pragma once
// The rows of watch_folders: folders whose new files are imported on their
// own. The watcher thread reads them at start-up and again whenever a command changes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::import {

struct WatchFolder {
  std::int64_t id = 0;
  std::int64_t library_id = 0;
  std::string path;
  bool enabled = true;
  std::optional<std::string> last_scan;
};

// Every row, by id ascending; rows that cannot be read are left out.
std::vector<WatchFolder> list_watch_folders(db::Connection& conn);
// Adds (library, path) unless present; answers the row's id either way.
// The path is stored exactly as given.
std::int64_t add_watch_folder(db::Connection& conn, std::int64_t library_id, std::string_view path);
// Deletes the row with this id; a missing id changes nothing.
void remove_watch_folder(db::Connection& conn, std::int64_t id);

// The commands' forms. Adding refuses an unknown library (NotFound "library N
// not found") and a path that is not a folder (NotFound naming it) before
// anything is stored. Both tell the running watcher, which watches or
// releases the folder at once.
// Each takes the connection's lock for its own writes only.
std::int64_t add_and_watch_folder(db::SharedConnection& db, std::int64_t library_id, const std::string& path);
void remove_and_release_watch_folder(db::SharedConnection& db, std::int64_t id);

// {"id","library_id","path","enabled","last_scan"} in that order.
Json watch_folder_json(const WatchFolder& w);

}  // namespace glimmerdeck::import
