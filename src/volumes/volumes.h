#pragma once
// Storage volumes of a library (root folders with a label, an online status,
// capacity and free space, one default) and the move of a library's root.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::volumes {

struct Volume {
  std::int64_t id = 0;
  std::int64_t library_id = 0;
  std::string root_path;
  std::string label;
  std::string status;
  std::optional<std::int64_t> capacity_bytes;
  std::optional<std::int64_t> free_bytes;
  bool is_default = false;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::int64_t photo_count = 0;
};

Json volume_json(const Volume& v);

// Space of the file system holding `path` (statvfs): total bytes and bytes
// available to an unprivileged user. Empty when the call fails.
struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
std::optional<DiskSpace> disk_space(const std::string& path);

// 'offline' when the root does not exist; 'full' below 1 % free; else 'online'.
struct Probe {
  std::string status;
  std::optional<std::int64_t> capacity_bytes;
  std::optional<std::int64_t> free_bytes;
};
Probe probe_root(const std::string& root);
std::string status_for(std::optional<DiskSpace> space);

// Path matching against roots compares texts exactly: a root matches a path
// equal to it or continuing it after a '/' ("/a/Photos" never matches
// "/a/Photos2/x.jpg"; '%' and '_' are plain characters).
bool path_under_root(std::string_view path, std::string_view root);
// The library's volume with the longest root that holds the path.
std::optional<std::int64_t> volume_for_path(db::Connection& conn, std::int64_t library_id, std::string_view path);

// Throws AppError Invalid "the folder names the library database" for a
// root that is the database or a companion (through any link).
std::int64_t add_volume(const db::DbHandle& db, std::int64_t library_id, const std::string& root_path,
                        const std::string& label);
std::vector<Volume> list_volumes(const db::DbHandle& db, std::int64_t library_id);
Volume check_volume(const db::DbHandle& db, std::int64_t volume_id);
void remove_volume(const db::DbHandle& db, std::int64_t volume_id);
void set_default_volume(const db::DbHandle& db, std::int64_t volume_id);
std::int64_t backfill_volume_ids(const db::DbHandle& db);

// "online" or "offline", also stored on the library.
std::string library_check_online(const db::DbHandle& db, std::int64_t library_id);
// Refuses a root as file_safety::refuse_library_root does (AppError Invalid).
void library_set_mount_root(const db::DbHandle& db, std::int64_t library_id, const std::string& new_root);

}  // namespace glimmerdeck::volumes
