#pragma once
// The data paths: data folder, database file, thumbnails folder, sync inbox.
#include <filesystem>

namespace glimmerdeck::core {

inline constexpr const char* kAppIdentifier = "com.quorvale.glimmerdeck";
inline constexpr const char* kProductFolder = "GlimmerDeck";

// Folder of the log file (created by the caller).
std::filesystem::path resolve_log_dir();
// The data folder; not created.
std::filesystem::path resolve_data_dir();
// Creates the data folder and returns glimmerdeck.db inside it.
std::filesystem::path resolve_db_path();
// Creates and returns the default thumbnails folder.
std::filesystem::path resolve_thumbnails_dir();
// Creates and returns the sync inbox (beside, not inside, the data folder).
std::filesystem::path resolve_sync_inbox_dir();
// The sync inbox's path; not created.
std::filesystem::path sync_inbox_dir();
// Where the writer records its temporaries in the user's folders (inside the
// data folder); not created.
std::filesystem::path temporary_journal_dir();
// The default library root (Pictures, else ~/Pictures, else "Pictures").
std::filesystem::path default_library_root();
// Downloads of cloud sources and other imported originals: `_imports/<uuid>`
// beside the thumbnails root, never inside it.
std::filesystem::path imports_dir(const std::filesystem::path& thumbs_root, std::string_view source_uuid);

// THUMBS_ROOT: the thumbnails root chosen at start-up; set once.
void set_thumbs_root_once(const std::filesystem::path& root);
std::filesystem::path thumbs_root_global();

}  // namespace glimmerdeck::core
