// The upload route over real loopback sockets: a stranger who knows a
// paired phone's id (it travels in clear) cannot make the server read a large
// body, and a proved upload of any size streams through without the
// process's memory growing with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/paths.h"
#include "lan/router.h"
#include "support/lan_test_server.h"
#include "support/loopback_http.h"
#include "support/temp_home.h"
#include "sync/envelope.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/proof.h"
#include "sync/routes.h"
#include "sync/routes_mobile.h"
#include "sync_fixture.h"
#include "util/text.h"

namespace glimmerdeck::sync {
namespace {

using namespace std::chrono_literals;
using testkit::connect_from;

// The resident set of this process (which runs the server), in bytes.
std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident set until stopped; the highest rise over the start.
class RssWatch {
 public:
  RssWatch() : base_(rss_bytes()), thread_([this] {
    while (!stop_) {
      peak_ = std::max<std::uint64_t>(peak_, rss_bytes());
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  std::uint64_t rise() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_ > base_ ? peak_ - base_ : 0;
  }
  ~RssWatch() { rise(); }

 private:
  std::uint64_t base_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The test photo's size: 500 MB with GD_UPLOAD_TEST_MB=500; less by
// default, so that the sanitizer build keeps this to seconds. Large enough
// that a quarter of it stands well above what the process's threads and a
// sanitizer's allocator hold whatever the body (about 25 MiB).
std::uint64_t photo_size() {
  if (const char* mb = std::getenv("GD_UPLOAD_TEST_MB")) return std::stoull(mb) * 1'000'000;
  return 160ull << 20;
}

// The photo's bytes, made again on demand in 1 MiB pieces (byte i is a
// function of i and `seed`), each handed to `sink`, which may change it in
// place.
template <class Sink>
void each_photo_piece(std::uint64_t size, Sink&& sink, std::uint64_t seed = 0) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string piece;
  for (std::uint64_t at = 0; at < size; at += kPiece) {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at)));
    for (std::size_t i = 0; i < piece.size(); ++i) {
      std::uint64_t x = at + i + seed * 7919;
      piece[i] = static_cast<char>(x * 131 + (x >> 12));
    }
    sink(piece);
  }
}

std::string photo_sha(std::uint64_t size, std::uint64_t seed = 0) {
  Sha256 hash;
  each_photo_piece(size, [&](const std::string& piece) { hash.update(piece); }, seed);
  return hash.hex();
}


// A proved multipart upload of the photo made from `seed`: its head (with
// the part's opening), its closing, and the photo's hash.
struct ProvedUpload {
  std::string head, tail, sha;
};
ProvedUpload proved_upload(const PairedPhone& phone, std::uint64_t size, std::uint64_t seed = 0) {
  ProvedUpload u;
  u.sha = photo_sha(size, seed);
  const std::string prefix = "--B\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"x\"\r\n\r\n";
  u.tail = "\r\n--B\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" + u.sha +
           "\r\n--B\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nbig.jpg\r\n--B--\r\n";
  Sha256 body_hash;
  body_hash.update(prefix);
  each_photo_piece(size, [&](const std::string& piece) { body_hash.update(piece); }, seed);
  body_hash.update(u.tail);
  const std::string proof = make_proof(phone.key, "POST", "/sync/upload", body_hash.hex(), util::unix_now());
  u.head = "POST /sync/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Glimmerdeck-Device: " + phone.id +
           "\r\nX-Sync-Proof: " + proof + "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
           std::to_string(prefix.size() + size + u.tail.size()) + "\r\n\r\n" + prefix;
  return u;
}

void send_all(int fd, std::string_view data, std::uint64_t& sent) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("closed");
    sent += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends `head`, the photo in pieces (each first given to `seal`, when set,
// to change in place) and `tail()` over a new connection, then checks the
// reply, the file kept in the inbox, and the rise of the resident set while
// the photo was received.
void expect_streamed(int port, const std::string& head, std::uint64_t size,
                     const std::function<void(std::string&)>& seal, const std::function<std::string()>& tail,
                     const char* what, const std::string& want_body, const std::string& sha) {
  RssWatch rss;
  int fd = testkit::loopback_connect(port);
  ASSERT_GE(fd, 0);
  std::thread sender([&] {
    std::uint64_t sent = 0;
    try {
      send_all(fd, head, sent);
      each_photo_piece(size, [&](std::string& piece) {
        if (seal) seal(piece);
        send_all(fd, piece, sent);
      });
      send_all(fd, tail(), sent);
    } catch (const std::runtime_error&) {
      // The server closed the connection: the reply says why.
    }
  });
  auto reply = testkit::parse_http_reply(testkit::read_until_closed(fd, 120s));
  sender.join();
  ::close(fd);
  const std::uint64_t rise = rss.rise();
  EXPECT_EQ(reply.status, 200) << what << ": " << reply.body;
  EXPECT_EQ(reply.body, want_body) << what;
  EXPECT_EQ(std::filesystem::file_size(core::resolve_sync_inbox_dir() / (sha + ".jpg")), size) << what;
  // Pieces on their way to the spool file, never the body.
  EXPECT_LT(rise, size / 4) << what;
  std::printf("%s of %llu bytes: resident set rose by %llu KiB\n", what, static_cast<unsigned long long>(size),
              static_cast<unsigned long long>(rise >> 10));
}

class UploadStream : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mobile_routes();
    install_sync_routes();
  }
  PairedPhone phone;
  testkit::LanTestServer server{{},
                                lan::LanService{[this](lan::LanRequest& r) { return lan::route_lan_request(r, phone.db); },
                                                [this](lan::LanRequest& r) { return lan::route_lan_head(r, phone.db); }}};
};

// The two routes that take bodies of up to 2 GiB: the phone's upload, whose
// head carries a proof, and the desktop push, whose head names a trusted peer
// and the nonce its sealed body opens with. A head that fails either check is
// answered before the body is read.
TEST_F(UploadStream, AnUnprovedBigBodyIsRefusedFromItsHead) {
  const std::uint64_t declared = 3ull << 29;  // 1.5 GiB
  const std::string multipart = "\r\nContent-Type: multipart/form-data; boundary=B";
  const struct {
    const char* what;
    std::string head;
    int status;
    const char* body;
  } cases[] = {
      {"upload without a proof", "POST /sync/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Glimmerdeck-Device: " + phone.id + multipart, 401,
       "unauthorized"},
      {"push from a stranger", "POST /sync/photo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer fedcba9876543210fedcba9876543210"
                               "\r\nX-Nonce: 000102030405060708090a0b",
       401, "unauthorized"},
      {"push without a nonce", "POST /sync/photo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + phone.id, 400, "bad nonce"},
  };
  for (const auto& c : cases) {
    RssWatch rss;
    int fd = testkit::loopback_connect(server.port());
    ASSERT_GE(fd, 0);
    std::uint64_t sent = 0;
    std::thread sender([&] {
      try {
        send_all(fd, c.head + "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n", sent);
        std::string piece(1 << 20, 'x');
        while (sent < declared) send_all(fd, piece, sent);
      } catch (const std::runtime_error&) {
        // The server closed the connection.
      }
    });
    auto reply = testkit::parse_http_reply(testkit::read_until_closed(fd, 20s));
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
    EXPECT_LT(sent, 64ull << 20) << c.what;
    const std::uint64_t rise = rss.rise();
    EXPECT_LT(rise, 100ull << 20) << c.what;
    std::printf("%s: %llu bytes sent before the server closed; resident set rose by %llu KiB\n", c.what,
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(rise >> 10));
  }
}

TEST_F(UploadStream, AProvedUploadStreamsThroughInFixedMemory) {
  const std::uint64_t size = photo_size();
  const auto upload = proved_upload(phone, size);
  expect_streamed(server.port(), upload.head, size, nullptr, [&] { return upload.tail; }, "upload",
                  "{\"ok\":true,\"sha\":\"" + upload.sha + "\"}", upload.sha);
}

// Sixteen phones upload at once, each from an address of its own, twice
// over: every upload lands whole, however busy the server is taking the
// others in.
TEST_F(UploadStream, SixteenProvedUploadsAtOnceAllLand) {
  const std::uint64_t size = 20'000'000;
  for (int round = 0; round < 2; ++round) {
    std::vector<ProvedUpload> uploads;
    for (int i = 0; i < 16; ++i) uploads.push_back(proved_upload(phone, size, static_cast<std::uint64_t>(round * 16 + i + 1)));
    std::vector<testkit::HttpReply> replies(uploads.size());
    std::vector<std::thread> phones;
    for (std::size_t i = 0; i < uploads.size(); ++i)
      phones.emplace_back([&, i] {
        int fd = connect_from("127.0.0." + std::to_string(i + 2), server.port());
        if (fd < 0) return;
        std::thread sender([&] {
          std::uint64_t sent = 0;
          try {
            send_all(fd, uploads[i].head, sent);
            each_photo_piece(size, [&](const std::string& piece) { send_all(fd, piece, sent); }, round * 16 + i + 1);
            send_all(fd, uploads[i].tail, sent);
          } catch (const std::runtime_error&) {
            // Cut: the reply (or its absence) says so below.
          }
        });
        replies[i] = testkit::parse_http_reply(testkit::read_until_closed(fd, 120s));
        sender.join();
        ::close(fd);
      });
    for (auto& t : phones) t.join();
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", phone " + std::to_string(i));
      EXPECT_EQ(replies[i].status, 200) << replies[i].raw.substr(0, 200);
      EXPECT_EQ(replies[i].body, "{\"ok\":true,\"sha\":\"" + uploads[i].sha + "\"}");
      std::error_code ec;
      EXPECT_EQ(std::filesystem::file_size(core::resolve_sync_inbox_dir() / (uploads[i].sha + ".jpg"), ec), size);
    }
  }
}

// A phone that is not paired writes its whole upload before it reads
// anything: it is refused from the head, and the body it goes on writing is
// taken and dropped, so its writes succeed and it reads the refusal.
TEST_F(UploadStream, AClientThatWritesItsWholeBodyFirstReadsTheRefusal) {
  const std::uint64_t size = 64ull << 20;
  int fd = testkit::loopback_connect(server.port());
  ASSERT_GE(fd, 0);
  std::uint64_t sent = 0;
  bool written = true;
  try {
    send_all(fd,
             "POST /sync/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Glimmerdeck-Device: fedcba9876543210fedcba9876543210"
             "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                 std::to_string(size) + "\r\n\r\n",
             sent);
    std::string piece(1 << 20, 'x');
    for (std::uint64_t at = 0; at < size; at += piece.size()) send_all(fd, piece, sent);
  } catch (const std::runtime_error&) {
    written = false;
  }
  auto reply = testkit::parse_http_reply(testkit::read_until_closed(fd, 20s));
  ::close(fd);
  EXPECT_TRUE(written) << sent << " bytes written";
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "unauthorized");
}

// A desktop push of any size is opened from the inbox file it was kept in,
// never from memory: the phone's pair key doubles as a desktop's here, as the
// peer row is the same.
TEST_F(UploadStream, ASealedDesktopPushStreamsThroughInFixedMemory) {
  const std::uint64_t size = photo_size();
  const std::string sha = photo_sha(size);
  BlobSealer sealer(phone.key);
  const std::string nonce_hex = util::hex_lower(sealer.nonce().data(), sealer.nonce().size());

  expect_streamed(
      server.port(),
      "POST /sync/photo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + phone.id + "\r\nX-Nonce: " + nonce_hex +
          "\r\nX-Photo-Uuid: 6f1c2d3e-0000-4000-8000-000000000001\r\nX-Filename: pushed.jpg\r\nContent-Length: " +
          std::to_string(size + 16) + "\r\n\r\n",
      size, [&](std::string& piece) { sealer.update(piece.data(), piece.data(), piece.size()); },
      [&] {
        const auto tag = sealer.finish();
        return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
      },
      "desktop push", "{\"received\":" + std::to_string(size) + ",\"sha\":\"" + sha + "\"}", sha);
}

}  // namespace
}  // namespace glimmerdeck::sync
