#include "import/import_folder.h"

#include "import/scanner.h"

namespace glimmerdeck::import {

// The command layer already runs these on its blocking pool, so the scan runs
// right here on that thread with its own shared handle on the connection.
std::uint64_t import_folder(AppState& state, core::EventSink& events, std::int64_t library_id,
                            const std::string& folder) {
  db::DbHandle db = state.db;
  return scan_folder(events, db, library_id, std::filesystem::path(folder));
}

std::uint64_t rescan_library(AppState& state, core::EventSink& events, std::int64_t library_id) {
  std::string root;
  {
    auto conn = state.db->lock();
    root = conn->query_opt_text("SELECT root_path FROM libraries WHERE id = ?1", library_id).value_or("");
  }
  db::DbHandle db = state.db;
  return scan_folder(events, db, library_id, std::filesystem::path(root));
}

}  // namespace glimmerdeck::import
