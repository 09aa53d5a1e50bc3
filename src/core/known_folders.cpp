/*
 * Finds the user's base folders from environment variables, falling back to fixed places under the
 * home folder. The data, cache and pictures lookups give nothing when neither source is usable,
 * while the temporary folder has a final default. Nothing is cached or created, so each call sees
 * the current environment.
 */
#include "core/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace glimmerdeck::core {

namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // XDG: relative values are ignored
  return p;
}
}  // namespace

std::optional<std::filesystem::path> profile_dir() {
  const char* v = std::getenv("HOME");
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> data_home() {
  if (auto p = env_path("XDG_DATA_HOME")) return p;
  if (auto home = profile_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> cache_home() {
  if (auto p = env_path("XDG_CACHE_HOME")) return p;
  if (auto home = profile_dir()) return *home / ".cache";
  return std::nullopt;
}

std::optional<std::filesystem::path> pictures_dir() {
  auto home = profile_dir();
  std::filesystem::path config;
  // Without a usable XDG_CONFIG_HOME or home, config stays empty and the file is not looked for.
  if (auto c = env_path("XDG_CONFIG_HOME"))
    config = *c;
  else if (home)
    config = *home / ".config";
  if (!config.empty()) {
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = "XDG_PICTURES_DIR=";
      auto pos = line.find_first_not_of(" \t");
      // Skips comments, blank lines and other keys; leading spaces and tabs are allowed.
      if (pos == std::string::npos || line.compare(pos, key.size(), key) != 0) continue;
      std::string value = line.substr(pos + key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      // Only a leading $HOME is expanded, and 5 is its length: "$HOME/Photos" with home /home/u
      // becomes /home/u/Photos.
      if (value.rfind("$HOME", 0) == 0) {
        if (!home) continue;
        value = home->string() + value.substr(5);
      }
      // The first absolute value wins; a relative one is passed over and the search goes on.
      if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
    }
  }
  if (home) return *home / "Pictures";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  const char* v = std::getenv("TMPDIR");
  if (v && *v) return std::filesystem::path(v);
  return "/tmp";
}

}  // namespace glimmerdeck::core
