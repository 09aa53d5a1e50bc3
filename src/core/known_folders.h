#pragma once
// Linux stand-ins for the Windows known folders (XDG base directories).
#include <filesystem>
#include <optional>

namespace glimmerdeck::core {

// $XDG_DATA_HOME, else ~/.local/share (stands in for RoamingAppData and LocalAppData).
std::optional<std::filesystem::path> data_home();
// XDG_PICTURES_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Pictures.
std::optional<std::filesystem::path> pictures_dir();
// $HOME.
std::optional<std::filesystem::path> profile_dir();
// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();
// $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::filesystem::path> cache_home();

}  // namespace glimmerdeck::core
