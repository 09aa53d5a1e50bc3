#pragma once
// The thumbnail cache cap (evicting least recently used thumbnails through
// `thumb_lru`), clearing the cache, and the disk-usage report.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app_state/app_state.h"
#include "util/json.h"

namespace glimmerdeck::thumbnails {

inline constexpr std::uint64_t kDefaultCacheCapMb = 5120;
inline constexpr std::uint64_t kMinCacheCapMb = 500;
inline constexpr std::uint64_t kMaxCacheCapMb = 200000;
inline constexpr int kEvictionBatch = 5000;

// An unsigned 64-bit decimal with an optional leading '+'; nothing else.
std::optional<std::uint64_t> parse_cap_text(std::string_view text);

// Stores the cap clamped to 500..200000. Throws Db.
void cache_set_cap(db::Connection& conn, std::uint64_t cap_mb);
// The stored cap, 5120 when missing or unreadable. Never fails.
std::uint64_t cache_get_cap(db::Connection& conn);

// Evicts the least recently used thumbnails (at most 5000 per call) until the
// recorded total is under the cap (`cap_mb` as given, else the stored cap).
// Only files inside the thumbnails root are ever deleted. Returns the number
// of entries evicted.
std::int64_t cache_enforce_cap(AppState& state, std::optional<std::uint64_t> cap_mb);

// Forgets every `thumb_lru` row, then deletes the cached thumbnails and
// previews (folders, stray files and anything else are kept). Throws Db before
// touching any file, or Io when a file could not be deleted.
void cache_clear(AppState& state);

struct DiskUsage {
  std::int64_t originals_bytes = 0;
  std::int64_t db_bytes = 0;
  std::int64_t thumbnails_bytes = 0;
  std::int64_t edits_bytes = 0;
  std::int64_t previews_bytes = 0;
  std::int64_t total_app_bytes = 0;
  std::int64_t photo_count = 0;
};
Json disk_usage_json(const DiskUsage& u);

// Sum of the lengths of the regular files below `dir` (links not followed
// nor counted, unreadable entries skipped, 0 for a missing folder).
std::int64_t folder_size(const std::filesystem::path& dir);

// The report; `db_path` and `data_dir` are the database file and the data folder.
DiskUsage disk_usage(AppState& state, const std::filesystem::path& db_path, const std::filesystem::path& data_dir);
DiskUsage disk_usage(AppState& state);

}  // namespace glimmerdeck::thumbnails
