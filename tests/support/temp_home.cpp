#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace glimmerdeck::testkit {

namespace fs = std::filesystem;

fs::path make_temp_folder(const char* prefix) {
  const char* base = std::getenv("GD_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed: " + tmpl);
  return fs::path(made);
}

std::vector<std::pair<std::string, std::string>> home_environment(const fs::path& root) {
  return {
      {"HOME", root.string()},
      {"XDG_DATA_HOME", (root / ".local/share").string()},
      {"XDG_CACHE_HOME", (root / ".cache").string()},
      {"XDG_CONFIG_HOME", (root / ".config").string()},
      {"TMPDIR", (root / "tmp").string()},
      {"GLIMMERDECK_CREDENTIAL_STORE", "file"},
      {"GLIMMERDECK_MDNS", "off"},
      {"GLIMMERDECK_POWER_SUPPLY_ROOT", (root / "power_supply").string()},
  };
}

void prepare_home(const fs::path& root) {
  for (const char* sub : {".local/share", ".cache", ".config", "tmp"}) fs::create_directories(root / sub);
  const fs::path ac = root / "power_supply" / "AC";
  fs::create_directories(ac);
  std::ofstream(ac / "type") << "Mains\n";
  std::ofstream(ac / "online") << "1\n";
}

TempHome::TempHome() : root_(make_temp_folder("gd-home-")) {
  prepare_home(root_);
  for (const auto& [k, v] : home_environment(root_)) {
    const char* before = std::getenv(k.c_str());
    saved_.emplace_back(k, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TempHome::data_dir() const { return root_ / ".local/share/com.quorvale.glimmerdeck"; }

TempDir::TempDir() : path_(make_temp_folder("gd-dir-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace glimmerdeck::testkit
