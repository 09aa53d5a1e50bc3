// One client downloading a large file as fast as loopback allows shares the
// server with everyone else: small requests asked meanwhile are answered
// about as fast as with nothing else going on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lan/server.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"

namespace glimmerdeck::lan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double median_small_ms(int port, int count) {
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    auto r = testkit::http_request(port, "GET", "/small");
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(r.body, "small") << r.raw.substr(0, 200) << " " << i;
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

TEST(LanFairWrites, AFastDownloadKeepsSmallRequestsFast) {
  // The downloader hangs up mid-file; the program ignores the signal that
  // the server's next write would raise, and so does this test.
  ::signal(SIGPIPE, SIG_IGN);
  testkit::TempDir dir;
  // A large original, written once so that it is in the page cache and the
  // server can send it as fast as loopback takes it.
  const auto big = dir.path() / "big.raw";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(1 << 20, 'x');
    for (int i = 0; i < 128; ++i) ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ::close(fd);
  }
  testkit::LanTestServer srv({}, [&](LanRequest& req) {
    if (req.target == "/big") return LanReply::file(FileBody::open(big.string()));
    return LanReply::text(200, "small");
  });
  const int port = srv.port();
  const double alone = median_small_ms(port, 40);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> downloaded{0};
  std::thread downloader([&] {
    std::vector<char> buf(1 << 20);
    while (!stop) {
      int fd = testkit::loopback_connect(port);
      const std::string req = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      for (;;) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0 || stop) break;
        downloaded += static_cast<std::uint64_t>(n);
      }
      ::close(fd);
    }
  });
  // The download is under way before the small requests are timed.
  while (downloaded < (64u << 20)) std::this_thread::sleep_for(1ms);
  const double beside = median_small_ms(port, 40);
  const std::uint64_t moved = downloaded;
  stop = true;
  downloader.join();
  std::printf("small request median: %.2f ms alone, %.2f ms beside a download (%.0f MiB moved)\n", alone, beside,
              static_cast<double>(moved) / (1 << 20));
  EXPECT_LE(beside, 10 * alone);
}

}  // namespace
}  // namespace glimmerdeck::lan
