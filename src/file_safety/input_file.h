#pragma once
// The one way a command opens a file its caller chose to read (sidecars,
// side files of foreign libraries, print, GIF, reel and video inputs,
// archives, the wallpaper). The live database and its companions are refused
// before any descriptor of them exists: only SQLite may open them, since
// closing a descriptor of our own would drop the locks SQLite holds for this
// process. Anything but a regular file is refused before it is read, so a
// FIFO cannot hang a command and a device cannot fill memory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace glimmerdeck::file_safety {

// An input that could not be opened: AppError Io "<path>: <system text> (os
// error N)", carrying the errno for callers that word the failure their own way.
class InputOpenError : public AppError {
 public:
  InputOpenError(int err, const std::string& shown) : AppError(AppError::from_errno(err, shown)), err_(err) {}
  int error() const noexcept { return err_; }

 private:
  int err_;
};

// An input refused because it is the library database or a companion of it:
// AppError Invalid "<what> names the library database". Callers that pass
// over such a file (the folder scan) tell it from other refusals by type.
class InputIsDatabaseError : public AppError {
 public:
  explicit InputIsDatabaseError(std::string_view what);
};

// Size caps per kind of input.
// A sidecar or a JSON side file: read whole and parsed.
inline constexpr std::uint64_t kSideFileCap = 64ull << 20;
// A Takeout side file: a few hundred bytes of JSON per photo.
inline constexpr std::uint64_t kTakeoutSideFileCap = 1ull << 20;
// Inputs a library streams (images, videos, archives, catalogues).
inline constexpr std::uint64_t kStreamedInput = std::numeric_limits<std::uint64_t>::max();

// An input opened for reading, closed on destruction.
class InputFile {
 public:
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  ~InputFile();

  int fd() const { return fd_; }
  // The size the open file had when it was checked.
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // "/proc/self/fd/N": this very file, for a library of this process that
  // opens by name. Valid while the object lives.
  std::string fd_path() const;
  // Hands the descriptor to the caller, who closes it; this object then
  // holds none (fd() is -1), its size and path stay.
  int release() noexcept;
  // Every byte from the start; throws AppError Invalid when the file grew
  // past its cap since it was checked, AppError Io on a read failure.
  std::string read_all() const;

 private:
  friend InputFile open_checked(const std::filesystem::path&, std::string_view, std::uint64_t,
                                const std::filesystem::path&, bool);
  InputFile(int fd, std::uint64_t size, std::uint64_t cap, std::filesystem::path path, std::string what);
  int fd_;
  std::uint64_t size_;
  std::uint64_t cap_;
  std::filesystem::path path_;
  std::string what_;
};

// Opens `path` for reading. `what` names the input in messages ("the
// sidecar"). Throws AppError Invalid "<what> names the library database"
// when the path (after links) or its file (device and inode) is the library
// database `database` or a companion of it; "<what> <path> is not a regular
// file" for a folder, FIFO, socket or device; "<what> <path> is larger than
// <cap>" past `cap` bytes; InputOpenError when it cannot be opened.
// `database` defaults to the running program's library database.
InputFile open_input(const std::filesystem::path& path, std::string_view what, std::uint64_t cap = kStreamedInput,
                     const std::filesystem::path& database = {});

// Tests only: `hook` is called with the path of each input open_input has
// opened and checked, just before it returns the descriptor, so a test can
// swap the name for something else there. Empty: none.
// Builds with test hooks also read GLIMMERDECK_TEST_SWAP_OPENED (see
// input_file.cpp): whole-program tests swap each opened name for a link to the
// database at that point.
void set_input_opened_hook(std::function<void(const std::filesystem::path&)> hook);

// The same refusals for a library that must open the file by name itself
// (libvips by extension, SQLite, a child program): run immediately before
// it. A file that cannot be opened at all (missing, no permission) passes,
// so the library's own open reports it in the words callers know.
void check_input(const std::filesystem::path& path, std::string_view what, std::uint64_t cap = kStreamedInput,
                 const std::filesystem::path& database = {});

}  // namespace glimmerdeck::file_safety
