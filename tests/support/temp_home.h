#pragma once
// A fresh temporary home for one test: HOME, XDG_* and TMPDIR point inside it.
#include <filesystem>

namespace glimmerdeck::testkit {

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
};

// A fresh empty temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace glimmerdeck::testkit
