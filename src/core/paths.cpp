/*
 * Derives the program's folders from the user's base folders, with the temporary folder as a
 * fallback. Some functions only compute a path, others also create the folder. The thumbnails root
 * is different: it is stored once and read back from a global.
 */
#include "core/paths.h"

#include <mutex>

#include "core/known_folders.h"

namespace glimmerdeck::core {

namespace fs = std::filesystem;

namespace {
std::once_flag g_thumbs_once;
fs::path g_thumbs_root;

fs::path roaming_or_temp() {
  if (auto d = core::data_home()) return *d;
  return core::temp_dir();
}
}  // namespace

fs::path resolve_log_dir() { return roaming_or_temp() / kAppIdentifier; }

fs::path resolve_data_dir() {
  if (auto d = core::data_home()) return *d / kAppIdentifier;
  // The fallback uses the product folder name, whereas the log folder keeps the identifier even
  // under the temporary folder.
  return core::temp_dir() / kProductFolder;
}

fs::path resolve_db_path() {
  fs::path dir = resolve_data_dir();
  std::error_code ec;
  // A creation error is ignored here; the path is returned anyway and the failure shows when the
  // folder is used.
  fs::create_directories(dir, ec);
  return dir / "glimmerdeck.db";
}

fs::path resolve_thumbnails_dir() {
  fs::path dir;
  if (auto d = core::data_home())
    dir = *d / kAppIdentifier / "thumbnails";
  else
    dir = resolve_data_dir() / "thumbnails";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path temporary_journal_dir() { return resolve_data_dir() / "temporaries"; }

fs::path sync_inbox_dir() { return roaming_or_temp() / kProductFolder / "sync_inbox"; }

fs::path resolve_sync_inbox_dir() {
  fs::path dir = sync_inbox_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path default_library_root() {
  if (auto p = core::pictures_dir()) return *p;
  if (auto h = core::profile_dir()) return *h / "Pictures";
  return "Pictures";
}

fs::path imports_dir(const fs::path& thumbs_root, std::string_view source_uuid) {
  // With root /d/thumbnails and uuid u1 this gives /d/_imports/u1.
  return thumbs_root.parent_path() / "_imports" / std::string(source_uuid);
}

void set_thumbs_root_once(const fs::path& root) {
  std::call_once(g_thumbs_once, [&] { g_thumbs_root = root; });
}

// Reads without a lock, so the root must be set before other threads ask for it; until then it is
// empty.
fs::path thumbs_root_global() { return g_thumbs_root; }

}  // namespace glimmerdeck::core
