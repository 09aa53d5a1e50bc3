#pragma once
// Whole files into memory, for callers that read a file once and use its bytes twice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace glimmerdeck::util {

// A file opened for reading, closed on destruction. Throws AppError from errno.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The whole file in memory, read in one pass (to its end, should it have
// grown since it was opened). Throws AppError from the failing call's errno.
std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path);

// The same, for files of at most `limit` bytes: none when the open file is
// larger (its size read from the open descriptor, so a file replaced after a
// caller's own size check is still bounded) or grows past the limit while it
// is read. Throws AppError from the failing call's errno.
std::optional<std::vector<std::uint8_t>> read_whole_file_at_most(const std::filesystem::path& path,
                                                                  std::uint64_t limit);

// read_whole_file_at_most for a file already open as `fd`, read from its
// current offset on (a descriptor nothing has read yet: the whole file;
// pipes and /proc files too, which cannot be read at an offset).
std::optional<std::vector<std::uint8_t>> read_open_file(int fd, std::uint64_t limit);

}  // namespace glimmerdeck::util
