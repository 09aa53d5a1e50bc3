#include "file_safety/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "file_safety/destination_guard.h"
#include "core/error.h"
#include "core/paths.h"
#include "util/text.h"

namespace glimmerdeck::file_safety {

namespace fs = std::filesystem;

namespace {

class FolderFd {
 public:
  explicit FolderFd(int fd) : fd_(fd) {}
  ~FolderFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderFd(FolderFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderFd& operator=(FolderFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A folder a million levels deep is no folder anyone keeps photos in; the
// bound only ends a walk up a file system that never reports its top.
constexpr int kMaxDepth = 4096;

}  // namespace

DataFolder::DataFolder(const fs::path& data_dir) {
  const fs::path dir = data_dir.empty() ? core::resolve_data_dir() : data_dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    data_ = Id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (data_ && ::stat((dir / "_imports").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    imports_ = Id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool DataFolder::is(std::uint64_t dev, std::uint64_t ino) const { return data_ && *data_ == Id{dev, ino}; }

DataFolder::Place DataFolder::place_of(int dirfd) const {
  if (!data_) return Place::Outside;
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return Place::Outside;
  Id below{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (below == *data_) return Place::Itself;
  bool in_imports = imports_ && below == *imports_;
  FolderFd at(::openat(dirfd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; at.get() >= 0 && depth < kMaxDepth; ++depth) {
    if (::fstat(at.get(), &st) != 0) return Place::Outside;
    const Id here{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (here == below) return Place::Outside;  // the top: ".." is itself
    if (here == *data_) return in_imports ? Place::Imports : Place::Inside;
    in_imports = in_imports || (imports_ && here == *imports_);
    below = here;
    at = FolderFd(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return Place::Outside;
}

DataFolder::Place DataFolder::place_of(const fs::path& path) const {
  if (!data_) return Place::Outside;
  FolderFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return Place::Outside;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Place::Outside;
  if (S_ISDIR(st.st_mode)) return place_of(fd.get());
  // A file: the folder that holds the very file opened.
  char real[PATH_MAX];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), real, sizeof real - 1);
  if (n <= 0) return Place::Outside;
  const fs::path parent = fs::path(std::string(real, static_cast<std::size_t>(n))).parent_path();
  FolderFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Place::Outside;
  const Place p = place_of(dir.get());
  return p == Place::Itself ? Place::Inside : p;
}

void refuse_data_folder_root(const fs::path& root, const DataFolder& data) {
  switch (data.place_of(root)) {
    case DataFolder::Place::Itself:
      throw AppError::invalid(fmt::format("{} is the program's data folder", util::path_text(root)));
    case DataFolder::Place::Inside:
      throw AppError::invalid(fmt::format("{} is inside the program's data folder", util::path_text(root)));
    case DataFolder::Place::Outside:
    case DataFolder::Place::Imports:
      break;
  }
}

void refuse_database_root(const fs::path& database, const fs::path& folder) {
  if (LiveDatabase(database).names(folder)) throw AppError::invalid("the folder names the library database");
}

void refuse_library_root(const fs::path& database, const fs::path& root) {
  refuse_database_root(database, root);
  refuse_data_folder_root(root);
}

}  // namespace glimmerdeck::file_safety
