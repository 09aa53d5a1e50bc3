// A member past 4 GiB through the archive code the backup uses, cheap enough
// for any machine: the source is a sparse file (a few marked pages in 4 GiB of
// holes), its deflated member is a few MiB, and the member is inflated into a
// pipe and checked there, never written out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "export/zip_writer.h"
#include "support/temp_home.h"

namespace glimmerdeck::exporting {
namespace {

namespace fs = std::filesystem;

struct Digest {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// Reads the descriptor to its end.
Digest digest_of(int fd) {
  Digest d;
  d.crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  std::vector<unsigned char> buf(1 << 20);
  while (true) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    d.crc = static_cast<std::uint32_t>(::crc32(d.crc, buf.data(), static_cast<uInt>(got)));
    d.size += static_cast<std::uint64_t>(got);
  }
  return d;
}

TEST(Zip64Member, ASparseMemberPastFourGibibytesInflatesToItsSourceBytes) {
  testkit::TempDir dir;
  const fs::path source = dir.path() / "big.db";
  constexpr std::uint64_t kSize = (std::uint64_t{4} << 30) + (std::uint64_t{3} << 20) + 12345;
  {
    // Marked pages at the start, across the 4 GiB line and at the end; holes
    // between them read as zeros.
    const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
    std::mt19937 rng(7);
    std::array<unsigned char, 8192> page{};
    for (const std::uint64_t at : {std::uint64_t{0}, (std::uint64_t{4} << 30) - 4096, kSize - page.size()}) {
      for (auto& b : page) b = static_cast<unsigned char>(rng());
      ASSERT_EQ(::pwrite(fd, page.data(), page.size(), static_cast<off_t>(at)), static_cast<ssize_t>(page.size()));
    }
    ::close(fd);
  }
  const int src = ::open(source.c_str(), O_RDONLY);
  ASSERT_GE(src, 0);
  const Digest want = digest_of(src);
  ::close(src);
  ASSERT_EQ(want.size, kSize);

  const fs::path archive = dir.path() / "big.zip";
  {
    ZipWriter zip(archive);
    zip.add_file("db/glimmerdeck.db", source);
    zip.add_bytes("README.txt", "after the large member");
    zip.finish();
  }
  // The whole test keeps well under 1 GiB on disk.
  struct stat s {};
  ASSERT_EQ(::stat(source.c_str(), &s), 0);
  std::uint64_t on_disk = static_cast<std::uint64_t>(s.st_blocks) * 512;
  ASSERT_EQ(::stat(archive.c_str(), &s), 0);
  on_disk += static_cast<std::uint64_t>(s.st_blocks) * 512;
  EXPECT_LT(on_disk, std::uint64_t{256} << 20);

  ZipReader reader(archive);
  EXPECT_EQ(reader.names(), (std::vector<std::string>{"db/glimmerdeck.db", "README.txt"}));
  EXPECT_EQ(reader.declared_size("db/glimmerdeck.db"), kSize);
  EXPECT_EQ(reader.read("README.txt", 100), "after the large member");

  // The reader checks the member's stored checksum as it inflates; the pipe's
  // end checks the bytes against the source's.
  const fs::path pipe = dir.path() / "member";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Digest got;
  std::thread drain([&] {
    const int fd = ::open(pipe.c_str(), O_RDONLY);
    if (fd < 0) return;
    got = digest_of(fd);
    ::close(fd);
  });
  EXPECT_NO_THROW(reader.extract("db/glimmerdeck.db", pipe));
  drain.join();
  EXPECT_EQ(got.size, kSize);
  EXPECT_EQ(got.crc, want.crc);
}

}  // namespace
}  // namespace glimmerdeck::exporting
