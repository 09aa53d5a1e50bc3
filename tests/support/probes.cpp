/*
 * Reads files and /proc, binds a socket, polls conditions and holds a child process at a FIFO. A
 * WriterPause is used in order: the constructor makes the FIFO, env() passes its path and the name
 * prefix to the child, wait_held() polls through wait_for until the child has the FIFO open, and
 * release() closes the write end.
 */
#include "support/probes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace glimmerdeck::testkit {

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

UnixSocket::UnixSocket(const std::filesystem::path& p) {
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // snprintf bounds the copy to the fixed-size sun_path and keeps its terminating NUL.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
}

UnixSocket::~UnixSocket() { ::close(fd); }

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, so a condition that came true during the final sleep still counts, and a zero
  // limit checks once.
  return done();
}

WriterPause::WriterPause(const std::filesystem::path& dir, std::string temp_prefix)
    : fifo_(dir / "writer-pause"), prefix_(std::move(temp_prefix)) {
  if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo_.string());
}

WriterPause::~WriterPause() {
  release();
  ::unlink(fifo_.c_str());
}

std::vector<std::pair<std::string, std::string>> WriterPause::env() const {
  return {{"GLIMMERDECK_TEST_TEMP_PAUSE", fifo_.string()}, {"GLIMMERDECK_TEST_TEMP_PAUSE_NAME", prefix_}};
}

bool WriterPause::wait_held(std::chrono::milliseconds limit) {
  // Opening for writing without blocking succeeds only once the writer has
  // the FIFO open for reading, and from then on it waits for our end.
  return fd_ >= 0 || wait_for([&] {
           fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
           return fd_ >= 0;
         }, limit);
}

void WriterPause::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::uint64_t status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the match cover the whole field name; stoull skips the blanks and stops at
    // the unit, so "VmRSS:  1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

}  // namespace glimmerdeck::testkit
