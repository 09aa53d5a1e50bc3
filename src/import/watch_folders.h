#pragma once
// The rows of watch_folders: folders whose new files are imported on their
// own. The watcher thread reads them at start-up; changes apply from the next start.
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

// {"id","library_id","path","enabled","last_scan"} in that order.
Json watch_folder_json(const WatchFolder& w);

}  // namespace glimmerdeck::import
