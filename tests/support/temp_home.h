#pragma once
// A fresh temporary home for one test (or benchmark): HOME, XDG_* and TMPDIR
// point inside it while it lives; its end puts every variable back as it was.
// A variable that was unset when the process started points at a home of the
// process's own (removed at exit): the variables are made to exist once,
// before main, so that a TempHome only ever replaces values and never adds
// or removes a variable under a thread that may be reading the environment.
// The same set-up serves the whole-program harness, which hands these
// variables to the child instead of setting them here.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glimmerdeck::testkit {

// A fresh empty folder named `prefix` + random letters under $GD_TEST_TMP
// (or /tmp). Throws std::runtime_error when it cannot be made.
std::filesystem::path make_temp_folder(const char* prefix);

// The variables that make `root` the program's home: HOME, XDG_DATA_HOME
// (…/.local/share), XDG_CACHE_HOME, XDG_CONFIG_HOME, TMPDIR (…/tmp),
// GLIMMERDECK_CREDENTIAL_STORE=file, GLIMMERDECK_MDNS=off, and
// GLIMMERDECK_POWER_SUPPLY_ROOT at a fixture reporting mains power (imports
// wait while on battery, which must not decide an outcome).
std::vector<std::pair<std::string, std::string>> home_environment(const std::filesystem::path& root);
// Creates the folders and the power-supply fixture home_environment names.
void prepare_home(const std::filesystem::path& root);

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const;  // …/.local/share/com.quorvale.glimmerdeck

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // each variable's value before
};

// A fresh empty temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace glimmerdeck::testkit
