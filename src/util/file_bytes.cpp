#include "util/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.h"

namespace glimmerdeck::util {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw AppError::from_errno(errno);
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

std::vector<std::uint8_t> read_whole_file(const std::filesystem::path& path) {
  const ReadOnlyFile file(path);
  const int fd = file.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw AppError::from_errno(errno);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::size_t got = 0;
  while (true) {
    // The file may have grown since fstat: keep reading to its end.
    if (got == out.size()) out.resize(out.size() + kReadBuffer);
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AppError::from_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace glimmerdeck::util
