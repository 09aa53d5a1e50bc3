#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace glimmerdeck::testkit {

namespace fs = std::filesystem;

static fs::path make_temp(const char* prefix) {
  const char* base = std::getenv("GD_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}

TempHome::TempHome() : root_(make_temp("gd-home-")) {
  fs::create_directories(root_ / "tmp");
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
  ::setenv("GLIMMERDECK_MDNS", "off", 1);
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path TempHome::data_dir() const { return root_ / ".local/share/com.quorvale.glimmerdeck"; }

TempDir::TempDir() : path_(make_temp("gd-dir-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace glimmerdeck::testkit
