/*
 * Fixes the database path and the folders at call time, but leaves the photo paths to a callback
 * that queries the library on each call.
 */
#include "app_state/protected_files.h"

#include <memory>
#include <string>
#include <vector>

#include "core/paths.h"
#include "db/rows.h"

namespace glimmerdeck::app_state {

file_safety::ProtectedFiles protected_files(AppState& state) {
  file_safety::ProtectedFiles p;
  p.database = state.db->lock()->path();
  p.folders = {core::resolve_data_dir(), core::resolve_log_dir(), core::sync_inbox_dir()};
  // An empty root would add an empty path and a relative "_imports".
  if (!state.thumbs_root.empty()) {
    p.folders.push_back(state.thumbs_root);
    p.folders.push_back(state.thumbs_root.parent_path() / "_imports");
  }
  // Weak, so the callback does not keep the connection open.
  std::weak_ptr<db::SharedConnection> handle = state.db;
  p.library_files = [handle] {
    std::vector<std::string> files;
    auto shared = handle.lock();
    if (!shared) return files;
    auto conn = shared->lock();
    auto st = conn->prepare_cached("SELECT path, motion_path FROM photos");
    db::each_row(*st, [&] {
      for (int c = 0; c < 2; ++c) {
        if (auto f = st->opt_text(c)) files.push_back(std::move(*f));
      }
    });
    return files;
  };
  return p;
}

}  // namespace glimmerdeck::app_state
