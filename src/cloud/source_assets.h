#pragma once
// A cloud source's assets and albums as rows, its download queue, and the
// local names and folder its downloads get.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/provider.h"
#include "db/connection.h"

namespace glimmerdeck::cloud {

struct LoadedSource {
  std::string uuid;
  std::string provider;
  std::string sync_mode;
  SyncFilters filters;  // empty lists when the stored text is NULL or does not parse
};
// Throws Db (also "Query returned no rows"). Takes the lock.
LoadedSource load_source(const db::DbHandle& db, std::int64_t source_id);
void upsert_source_album(const db::DbHandle& db, std::int64_t source_id, const RemoteAlbum& album);
// Inserts or refreshes the asset (remote_path keeps its first value) and
// queues it unless it has a queue row already. Answers the asset id.
std::int64_t upsert_source_asset(const db::DbHandle& db, std::int64_t source_id, const RemoteItem& item);
std::optional<std::string> get_delta_cursor(const db::DbHandle& db, std::int64_t source_id);
void save_delta_cursor(const db::DbHandle& db, std::int64_t source_id, const std::optional<std::string>& cursor);
void set_source_error(const db::DbHandle& db, std::int64_t source_id, std::string_view text);

// The source's download folder (<parent of thumbnails root>/_imports/<uuid>),
// created; joined with `file_name` unless it is empty. Throws Other for a
// uuid that is not a source uuid or a name that is not a single component.
std::filesystem::path source_import_dir(const std::filesystem::path& thumbs_root, std::string_view uuid,
                                        std::string_view file_name);

// The remote name as one safe file name: separators, NUL and control
// characters become "_", and "", "." and ".." become "_".
std::string sanitize_remote_name(std::string_view filename);
// The local file name of an asset: the remote name when it is safe, no
// earlier asset of the source has it and it does not end like a tagged name
// ("<stem> (<digits>).<ext>"); otherwise "<stem> (<asset id>).<ext>" of the
// sanitised name. Distinct assets never share a name.
std::string local_file_name(std::int64_t asset_id, std::string_view filename, bool repeated);

// Links each (asset id, downloaded path) to the library photo with exactly
// that path. Answers the number of assets linked (0 after a failure, which
// is otherwise ignored). Takes the lock.
std::int64_t link_source_assets(const db::DbHandle& db, std::int64_t library_id,
                                const std::vector<std::pair<std::int64_t, std::string>>& downloaded);

struct QueuedDownload {
  std::int64_t id = 0;
  std::int64_t source_asset_id = 0;
  std::string remote_id;
  std::optional<std::string> remote_path;
  std::string filename;
  std::optional<std::int64_t> size_bytes;
  std::int64_t bytes_done = 0;
  std::int64_t attempts = 0;
};

}  // namespace glimmerdeck::cloud
