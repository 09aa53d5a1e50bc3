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

namespace {

// The variables of home_environment are made to exist once, while the
// process starts (static initialisation, before main and before any thread
// of the code under test): a variable that was unset gets a value in a home
// of the process's own, kept until exit. From then on a TempHome only
// replaces their values and never adds or removes a variable. glibc replaces
// an existing variable's value with one pointer store and never frees the
// old text, while adding or removing one moves the whole array under a
// concurrent getenv (of a thread the code under test left running); so the
// array itself never changes after start-up.
fs::path g_process_home;

void remove_process_home() {
  std::error_code ec;
  if (!g_process_home.empty()) fs::remove_all(g_process_home, ec);
}

bool make_process_home() {
  try {
    g_process_home = make_temp_folder("gd-proc-");
    prepare_home(g_process_home);
    std::atexit(remove_process_home);
  } catch (const std::exception&) {
    g_process_home.clear();
  }
  const fs::path root = g_process_home.empty() ? fs::path("/nonexistent") : g_process_home;
  for (const auto& [k, v] : home_environment(root))
    if (!std::getenv(k.c_str())) ::setenv(k.c_str(), v.c_str(), 1);
  return true;
}

// Made while the process starts, not at the first TempHome.
const bool g_made_at_start = make_process_home();

}  // namespace

TempHome::TempHome() : root_(make_temp_folder("gd-home-")) {
  (void)g_made_at_start;
  prepare_home(root_);
  for (const auto& [k, v] : home_environment(root_)) {
    const char* before = std::getenv(k.c_str());
    saved_.emplace_back(k, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

TempHome::~TempHome() {
  // Every variable existed before (see make_process_home): only values change.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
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
