/*
 * Stores a request body as it is appended and reads it back, either at an offset or through a
 * cursor that moves on with each read. Bytes stay in memory_ until a piece would take them past
 * kMemoryBodyMax; then all of them move to a file, and fd_ being set sends later appends and reads
 * there. size_ counts the stored bytes in both cases and bounds the reads. Nothing here locks, so
 * appends and reads must not overlap.
 */
#include "lan/body_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/known_folders.h"

namespace glimmerdeck::lan {

BodySpool::BodySpool(std::optional<std::uint64_t> declared, std::filesystem::path dir,
                     std::function<void(std::string_view)> on_piece)
    : declared_(declared), dir_(std::move(dir)), on_piece_(std::move(on_piece)) {
  if (dir_.empty()) dir_ = core::temp_dir();
}

BodySpool::~BodySpool() {
  if (fd_ >= 0) ::close(fd_);
}

void BodySpool::open_file() {
  // Unnamed: the file goes with its descriptor, even when the process dies.
  fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors can mean that O_TMPFILE is not supported here, so a named file is tried; others,
  // such as a full disk, go straight to the throw.
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string name = (dir_ / ".lan-body-XXXXXX").string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(name.c_str());
  }
  if (fd_ < 0) throw AppError::from_errno(errno, "request body spool");
}

void BodySpool::append(std::string_view piece) {
  if (piece.empty()) return;
  if (on_piece_) on_piece_(piece);
  // Taken now because the write loop below shrinks piece to nothing, and size_ needs the full
  // length.
  const std::size_t length = piece.size();
  // With 60 KiB held, a 4 KiB piece still fits exactly; one byte more moves everything to the
  // file.
  if (fd_ < 0 && memory_.size() + piece.size() > kMemoryBodyMax) {
    open_file();
    std::string_view held = memory_;
    while (!held.empty()) {
      ssize_t n = ::write(fd_, held.data(), held.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError::from_errno(errno, "request body spool");
      held.remove_prefix(static_cast<std::size_t>(n));
    }
    // Swapping gives the buffer back; clear() could keep its capacity.
    std::string().swap(memory_);
  }
  if (fd_ < 0) {
    memory_.append(piece);
  } else {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw AppError::from_errno(errno, "request body spool");
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  size_ += length;
}

std::size_t BodySpool::read_at(char* out, std::size_t n, std::uint64_t offset) const {
  // Keeps the subtraction below from wrapping. With 100 bytes stored, offset 90 and n 64 give 10
  // bytes.
  if (offset >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
  if (fd_ < 0) {
    std::memcpy(out, memory_.data() + offset, n);
    return n;
  }
  std::size_t done = 0;
  while (done < n) {
    // pread leaves the file position alone, and append's writes rely on it.
    ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw AppError::from_errno(errno, "request body spool");
    if (got == 0) throw AppError::io("request body spool: short read");
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t BodySpool::read_some(char* out, std::size_t size) {
  if (failure_) throw AppError::io(*failure_);
  std::size_t n = read_at(out, size, cursor_);
  cursor_ += n;
  return n;
}

}  // namespace glimmerdeck::lan
