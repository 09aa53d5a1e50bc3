#include "import/import_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_safety/own_folders.h"
#include "core/error.h"
#include "import/scanner.h"
#include "queries/libraries.h"
#include "util/text.h"

namespace glimmerdeck::import {

void require_folder(const db::Connection& conn, const std::filesystem::path& folder) {
  refuse_database_root(conn.path(), folder);
  file_safety::refuse_data_folder_root(folder);
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0)
    throw AppError::not_found(fmt::format("folder {} not found", util::path_text(folder)));
  if (!S_ISDIR(st.st_mode)) throw AppError::not_found(fmt::format("{} is not a folder", util::path_text(folder)));
}

// The command layer already runs these on its blocking pool, so the scan runs
// right here on that thread with its own shared handle on the connection.
std::uint64_t import_folder(AppState& state, core::EventSink& events, std::int64_t library_id,
                            const std::string& folder) {
  {
    auto conn = state.db->lock();
    queries::require_library(*conn, library_id);
    require_folder(*conn, folder);
  }
  db::DbHandle db = state.db;
  return scan_folder(events, db, library_id, std::filesystem::path(folder));
}

std::uint64_t rescan_library(AppState& state, core::EventSink& events, std::int64_t library_id) {
  std::string root;
  {
    auto conn = state.db->lock();
    queries::require_library(*conn, library_id);
    root = conn->query_opt_text("SELECT root_path FROM libraries WHERE id = ?1", library_id).value_or("");
  }
  // A root that is gone (an unplugged disk) must not read as "nothing new".
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw AppError::not_found(fmt::format("library root {} is not reachable", util::path_text(root)));
  db::DbHandle db = state.db;
  return scan_folder(events, db, library_id, std::filesystem::path(root));
}

}  // namespace glimmerdeck::import
