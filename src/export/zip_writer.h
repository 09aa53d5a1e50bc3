#pragma once
// Zip archives of whole files (libzip): Deflate at the default level, every
// member dated 1980-01-01 00:00:00, no encryption, no large-file option.
// Shared by the photo export and the library backup.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::exporting {

// Files of 4 GiB or more cannot be members (no ZIP64).
inline constexpr std::uintmax_t kMaxZipMember = 0xFFFFFFFFull;

// Writes `archive` (an existing file is replaced) through a temporary name
// in the same folder and a rename. Members are the files in order, named by
// their last path component ("file" when there is none or it is not UTF-8).
// Throws AppError: Io when a file cannot be read or is 4 GiB or more (checked
// before anything is added), when the archive cannot be created or written;
// Other when libzip refuses a member (for example a repeated name).
void zip_files(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files);

// The archive beside a folder: its path without a trailing separator, with
// the last component's extension set to "zip" ("Trip.2024" -> "Trip.zip").
std::filesystem::path archive_path_for(std::string_view dest_dir);

}  // namespace glimmerdeck::exporting
