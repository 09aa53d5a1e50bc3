// The bounded whole-file read the decoders and the scanner share: a file at
// the limit is read, one byte more is refused, also when the size only shows
// while the file is read.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "util/file_bytes.h"

namespace glimmerdeck::util {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  return out;
}

TEST(WholeFileAtMost, RegularFileAtTheLimitIsReadAboveItIsNot) {
  testkit::TempDir dir;
  const fs::path p = dir.path() / "a.jpg";
  // Larger than one read buffer, so the read takes several calls.
  const auto content = pattern(300 * 1024 + 7);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());

  const auto at = read_whole_file_at_most(p, content.size());
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(*at, content);
  EXPECT_FALSE(read_whole_file_at_most(p, content.size() - 1).has_value());
  EXPECT_EQ(read_whole_file(p), content);
}

TEST(WholeFileAtMost, PipeWhoseSizeShowsOnlyWhileReadIsBoundedToo) {
  // A FIFO reports size 0: the bound has to hold while reading, not only at fstat.
  testkit::TempDir dir;
  const fs::path p = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // Fits the pipe's buffer, so the writer finishes even when the reader stops early.
  const auto content = pattern(40000);
  for (const std::size_t limit : {content.size(), content.size() - 1}) {
    std::thread writer([&] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      [[maybe_unused]] const ssize_t n = ::write(fd, content.data(), content.size());
      ::close(fd);
    });
    const auto got = read_whole_file_at_most(p, limit);
    writer.join();
    if (limit == content.size()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, content);
    } else {
      EXPECT_FALSE(got.has_value()) << limit;
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::util
