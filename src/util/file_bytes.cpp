/*
 * Loads files through one loop, read_open_file, which both path functions call while a
 * ReadOnlyFile holds the descriptor, so it is closed even when a read throws. The size from fstat
 * only sets the first buffer; the data ends where read returns 0.
 */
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

}  // namespace

std::optional<std::vector<std::uint8_t>> read_open_file(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw AppError::from_errno(errno);
  // Pipes and /proc files report 0 here, so their first read is the one-byte probe.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  if (size > limit) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (true) {
    // Once the buffer is full, one byte tells whether the file has grown,
    // without moving what was read when (as usual) it has not.
    const bool full = got == out.size();
    std::uint8_t probe = 0;
    const ssize_t n = full ? ::read(fd, &probe, 1) : ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) break;
    if (full) {
      if (got >= limit) return std::nullopt;
      // Room is left for at least the probe byte, since got < limit here. With a limit of 100 and
      // 90 bytes read, the buffer grows to 100, not by the full step.
      out.resize(got + static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, limit - got)));
      out[got] = probe;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  // A constructor that throws runs no destructor, so close never gets a negative descriptor.
  if (fd_ < 0) throw AppError::from_errno(errno);
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  const ReadOnlyFile file(path);
  return *read_open_file(file.fd(), std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::vector<std::uint8_t>> read_whole_file_at_most(const std::filesystem::path& path,
                                                                  std::uint64_t limit) {
  const ReadOnlyFile file(path);
  return read_open_file(file.fd(), limit);
}

}  // namespace glimmerdeck::util
