/*
 * Maps a photo key and a size key to a thumbnail's place on disk, and recognises such files by
 * name. Every path is built on thumbnail_file_name, which checks both keys before they become part
 * of a path. One path function also creates the folders; the others only compute.
 */
#include "thumbnails/layout.h"

#include <system_error>

#include "core/error.h"

namespace glimmerdeck::thumbnails {

namespace fs = std::filesystem;

std::uint32_t size_pixels(std::string_view size_key) {
  if (size_key == "xs") return 256;
  if (size_key == "sm") return 512;
  if (size_key == "md") return 1024;
  if (size_key == "lg") return 1600;
  return 512;
}

// An empty text passes, so a minimum length is the caller's check. Bytes outside ASCII fail.
bool is_safe_name_part(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string thumbnail_file_name(std::string_view key, std::string_view size_key) {
  // Keys are content hashes or UUIDs; anything else must not steer the path.
  if (key.size() < 2 || !is_safe_name_part(key)) throw AppError::invalid("invalid thumbnail key");
  if (!is_safe_name_part(size_key)) throw AppError::invalid("invalid size key");
  std::string name;
  name.reserve(key.size() + size_key.size() + kFileSuffix.size() + 1);
  name.append(key).append("-").append(size_key).append(kFileSuffix);
  return name;
}

fs::path thumbnail_path_no_create(const fs::path& root, std::string_view key, std::string_view size_key) {
  // Building the name first rejects bad keys, so the key has at least two characters below. Key
  // "abcd12" with "sm" goes to ab/cd, and "abc" to ab/00.
  std::string name = thumbnail_file_name(key, size_key);
  std::string first(key.substr(0, 2));
  std::string second = key.size() >= 4 ? std::string(key.substr(2, 2)) : std::string("00");
  return root / first / second / name;
}

fs::path thumbnail_path(const fs::path& root, std::string_view key, std::string_view size_key) {
  fs::path p = thumbnail_path_no_create(root, key, size_key);
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  return p;
}

fs::path legacy_thumbnail_path(const fs::path& root, std::string_view key, std::string_view size_key) {
  std::string name = thumbnail_file_name(key, size_key);
  return root / std::string(key.substr(0, 2)) / name;
}

bool is_thumbnail_file_name(std::string_view name) {
  // The name must be longer than the suffix, so a bare "-v5.jpg" is refused, as are hidden files.
  return name.size() > kFileSuffix.size() && name.ends_with(kFileSuffix) && name.front() != '.';
}

}  // namespace glimmerdeck::thumbnails
