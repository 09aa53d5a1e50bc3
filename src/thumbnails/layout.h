#pragma once
// Where thumbnails live under the thumbnails root:
//   <root>/<key[0..2]>/<key[2..4] or "00">/<key>-<size>-v5.jpg
// with an older one-level layout (<root>/<key[0..2]>/<file>) still recognised,
// and the editor's preview cache in <root>/preview.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace glimmerdeck::thumbnails {

inline constexpr std::string_view kFileSuffix = "-v5.jpg";
inline constexpr std::string_view kPreviewFolder = "preview";

// Longest side in pixels: xs 256, sm 512, md 1024, lg 1600, anything else 512.
std::uint32_t size_pixels(std::string_view size_key);

// Only letters, digits, '-' and '_' may become part of a file or folder name.
bool is_safe_name_part(std::string_view text);

// "{key}-{size_key}-v5.jpg". Throws AppError::invalid for a key shorter than
// two characters or with characters outside the safe set, and for an unsafe
// size key.
std::string thumbnail_file_name(std::string_view key, std::string_view size_key);

// The current-layout path; creates both folder levels (errors ignored).
std::filesystem::path thumbnail_path(const std::filesystem::path& root, std::string_view key,
                                     std::string_view size_key);
// The same path without creating anything.
std::filesystem::path thumbnail_path_no_create(const std::filesystem::path& root, std::string_view key,
                                               std::string_view size_key);
// The older one-level layout's path (nothing created).
std::filesystem::path legacy_thumbnail_path(const std::filesystem::path& root, std::string_view key,
                                            std::string_view size_key);

// Whether a file name is a thumbnail file of this layout ("…-v5.jpg").
bool is_thumbnail_file_name(std::string_view name);

}  // namespace glimmerdeck::thumbnails
