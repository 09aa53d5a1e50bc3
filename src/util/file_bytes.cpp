#include "util/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/error.h"

namespace glimmerdeck::util {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

// The open file to its end (it may have grown since fstat), or none when it
// holds more than `limit` bytes. `positional`: from the start by position
// (pread), so other readers of the descriptor are not disturbed; otherwise
// from the descriptor's offset, which also reads a pipe.
std::optional<std::vector<std::uint8_t>> read_open_file(int fd, std::uint64_t limit, bool positional) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw AppError::from_errno(errno);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (true) {
    // Once the buffer is full, one byte tells whether the file has grown,
    // without moving what was read when (as usual) it has not.
    const bool full = got == out.size();
    std::uint8_t probe = 0;
    std::uint8_t* into = full ? &probe : out.data() + got;
    const std::size_t want = full ? 1 : out.size() - got;
    const ssize_t n = positional ? ::pread(fd, into, want, static_cast<off_t>(got)) : ::read(fd, into, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) break;
    if (full) {
      if (got >= limit) return std::nullopt;
      out.resize(got + static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, limit - got)));
      out[got] = probe;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw AppError::from_errno(errno);
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  const ReadOnlyFile file(path);
  return *read_open_file(file.fd(), std::numeric_limits<std::uint64_t>::max(), false);
}

std::optional<std::vector<std::uint8_t>> read_whole_file_at_most(const std::filesystem::path& path,
                                                                  std::uint64_t limit) {
  const ReadOnlyFile file(path);
  return read_open_file(file.fd(), limit, false);
}

std::optional<std::vector<std::uint8_t>> read_descriptor_at_most(int fd, std::uint64_t limit) {
  return read_open_file(fd, limit, true);
}

}  // namespace glimmerdeck::util
