/*
 * Runs the sync worker's push, pull and tick entry points against a temporary home and database,
 * with small HTTP servers on loopback playing the other device. Each server answers from its own
 * thread, so a test first lets the worker call finish and then checks two sides: what the server
 * was asked for, and what reached `sync_state`, `photos` and the inbox directory. A server thread
 * ends by `close()` followed by `join()`, in that order, since `serve()` occupies the thread until
 * then.
 */
#include "sync/worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "lan/server.h"
#include "support/temp_home.h"
#include "sync_fixture.h"
#include "sync/envelope.h"
#include "util/text.h"

namespace glimmerdeck::sync {
namespace {

namespace fs = std::filesystem;

// A peer that records the pushed photo uuids and answers with `status`.
struct FakePeer {
  // Port 0 lets the system pick a free port, which `base()` reads back from the bound server. The
  // thread is started in the constructor body, after the members its handler uses have been built.
  std::shared_ptr<lan::HttpServer> server = lan::HttpServer::bind("127.0.0.1:0");
  std::mutex mu;
  std::vector<std::string> pushed;
  int status = 500;
  std::thread thread;
  FakePeer() {
    thread = std::thread([this] {
      server->serve([this](lan::LanRequest& r) {
        // The upload is read before `mu` is taken, so a long body does not keep the test thread
        // from the lock.
        lan::read_whole_body(r, lan::kPhotoBodyCap);
        std::lock_guard lock(mu);
        // Other targets get the same status but leave no record. A push without the uuid header
        // would show up as an empty string.
        if (r.target == "/sync/photo") pushed.push_back(r.header("X-Photo-Uuid").value_or(""));
        return lan::LanReply::text(status, "x");
      });
    });
  }
  ~FakePeer() {
    server->close();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
};

TEST(SyncWorker, FailedPushesAreRetriedAfterUntriedOnesAndLockedNeverLeave) {
  testkit::TempHome home;
  auto db = open_db(home);
  // Adds a photo row in every case and its file only on request. The file holds the uuid itself,
  // so `sha256_hex(uuid)` is its true hash.
  auto add = [&](const std::string& uuid, bool write_file, bool locked = false) {
    fs::path p = home.root() / (uuid + ".jpg");
    if (write_file) std::ofstream(p, std::ios::binary) << uuid;
    db->lock()->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, locked) VALUES (?1, 1, ?2, ?3, 1, ?4, ?5)",
        uuid, p.string(), uuid + ".jpg", sha256_hex(uuid), locked ? 1 : 0);
  };
  add("a", true);
  add("b", false);  // unreadable
  add("c", true);
  add("locked", true, true);
  FakePeer peer;
  PeerTarget target{"peer", "127.0.0.1", "unused"};
  std::string key = key_text(Key32{1});
  push_to_peer(db, target, peer.base(), "me", key);
  {
    auto conn = db->lock();
    // The three are a, b and c. The locked photo gets no row, not even a failed one.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE device_id = 'peer' AND status = 'failed'"), 3);
    EXPECT_EQ(conn->query_opt_text("SELECT last_error FROM sync_state WHERE photo_uuid = 'a'"),
              "HTTP 500 Internal Server Error");
    // The error for b comes from reading its file, not from the peer's 500, so it tells the two
    // kinds of failure apart.
    EXPECT_NE(conn->query_opt_text("SELECT last_error FROM sync_state WHERE photo_uuid = 'b'")->find("IO error"),
              std::string::npos);
  }
  add("d", true);  // never tried: goes first
  {
    // The handler reads `status` and appends to `pushed` on the server thread, so both are changed
    // under its mutex. Clearing leaves only the second round to be counted.
    std::lock_guard lock(peer.mu);
    peer.pushed.clear();
    peer.status = 200;
  }
  push_to_peer(db, target, peer.base(), "me", key);
  {
    std::lock_guard lock(peer.mu);
    // Second round: d, a and c arrive, while b still fails on its missing file and sends nothing.
    // This is an ASSERT because the next line indexes the vector.
    ASSERT_EQ(peer.pushed.size(), 3u);
    EXPECT_EQ(peer.pushed[0], "d");
    for (const auto& u : peer.pushed) EXPECT_NE(u, "locked");
  }
  auto conn = db->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE status = 'synced'"), 3);
  EXPECT_EQ(conn->query_opt_text("SELECT status FROM sync_state WHERE photo_uuid = 'b'"), "failed");
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE photo_uuid = 'locked'"), 0);
}

// A pull writes each photo to the inbox as it arrives and keeps only those
// that open with the pair key and hash to what the manifest announced: no
// row and no file (not even a temporary one) for the others.
TEST(SyncWorker, PulledPhotosAreKeptOnlyWhenAuthenticAndOfTheAnnouncedHash) {
  testkit::TempHome home;
  auto db = open_db(home);
  const std::string key = key_text(Key32{7});
  // The length, 3145739 bytes, is odd, so it fills no whole number of even-sized blocks. The bytes
  // follow a pattern (3, 20, 37, ...) rather than one repeated value.
  std::string good(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < good.size(); ++i) good[i] = static_cast<char>(i * 17 + 3);
  // name → (announced sha, reply)
  struct Served {
    std::string sha;
    int status = 200;
    std::string body;
    std::string nonce;
  };
  // Filled before the server thread starts and only read by the handler, so it needs no lock.
  std::map<std::string, Served> served;
  auto sealed = [&](const std::string& plain) {
    auto b = encrypt_blob(key, plain);
    return std::pair{b.body, nonce_hex(b.nonce)};
  };
  auto [good_body, good_nonce] = sealed(good);
  served["good.jpg"] = {sha256_hex(good), 200, good_body, good_nonce};
  auto [t_body, t_nonce] = sealed("tampered");
  // One flipped bit in the ciphertext. The announced hash is right for the plain text, so it is
  // decryption that has to reject this one.
  t_body[3] ^= 1;
  served["tampered.jpg"] = {sha256_hex("tampered"), 200, t_body, t_nonce};
  // The reverse case: this opens with the key, and only the comparison with the announced hash can
  // reject it.
  auto [w_body, w_nonce] = sealed("other bytes");
  served["wrong_sha.jpg"] = {sha256_hex("announced bytes"), 200, w_body, w_nonce};
  auto [n_body, n_nonce] = sealed("no nonce");
  // An empty nonce makes the handler leave out the `X-Nonce` header, although the body itself is
  // intact.
  served["no_nonce.jpg"] = {sha256_hex("no nonce"), 200, n_body, ""};
  served["short.jpg"] = {sha256_hex(""), 200, "0123456789", std::string(24, '0')};
  served["gone.jpg"] = {sha256_hex("gone"), 404, "not found", ""};
  // Hashes that are no hashes name no request and no file: the inbox file's
  // name is formed from the hash before the bytes are checked against it.
  const std::string escape = "./../../escape" + std::string(50, 'a');
  // The text has 14 + 50 = 64 characters, as long as a SHA-256 in hex, so a check on length alone
  // would let it through. The body opens with the key, so nothing about the encryption stops it
  // either.
  served["escape.jpg"] = {escape, 200, good_body, good_nonce};
  served["upper.jpg"] = {sha256_hex("upper") , 200, good_body, good_nonce};
  for (char& c : served["upper.jpg"].sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> requested;

  auto server = lan::HttpServer::bind("127.0.0.1:0");
  std::thread thread([&] {
    server->serve([&](lan::LanRequest& r) {
      requested.push_back(r.target);
      if (r.target == "/sync/manifest") {
        nlohmann::json list = nlohmann::json::array();
        // Every entry announces a size of 1, also the one of about 3 MB. The size check further
        // down therefore shows that the row holds the received length, not the announced one.
        for (const auto& [name, s] : served)
          list.push_back({{"uuid", "u-" + name}, {"sha256", s.sha}, {"captured_at", nullptr}, {"size_bytes", 1},
                          {"filename", name}});
        return lan::LanReply::bytes(200, list.dump());
      }
      for (const auto& [name, s] : served) {
        if (r.target != "/sync/photo/" + s.sha) continue;
        auto reply = lan::LanReply::bytes(s.status, s.body);
        if (!s.nonce.empty()) reply.add_header("X-Nonce: " + s.nonce);
        return reply;
      }
      return lan::LanReply::text(404, "not found");
    });
  });
  pull_from_peer(db, {"peer", "127.0.0.1", "unused"}, "http://127.0.0.1:" + std::to_string(server->port()), "me", key);
  server->close();
  thread.join();

  auto conn = db->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos"), 1);
  const std::string path = *conn->query_opt_text("SELECT path FROM photos WHERE filename = 'good.jpg'");
  EXPECT_EQ(path, (core::resolve_sync_inbox_dir() / (sha256_hex(good) + ".jpg")).string());
  EXPECT_EQ(conn->query_i64("SELECT size_bytes FROM photos"), static_cast<std::int64_t>(good.size()));
  std::ifstream in(path, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MB each.
  EXPECT_TRUE(stored == good);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE device_id = 'peer' AND status = 'synced'"), 2);
  std::vector<std::string> files;
  // Lists the whole directory, so a leftover under any name makes the comparison fail.
  for (const auto& e : fs::directory_iterator(core::resolve_sync_inbox_dir())) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{sha256_hex(good) + ".jpg"});
  // Neither body hashes to its announced value, so the row count would be 1 even if they had been
  // fetched. Only the request log shows that they were refused beforehand.
  for (const auto& name : {"escape.jpg", "upper.jpg"})
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "/sync/photo/" + served[name].sha), 0) << name;
  for (const auto& e : fs::directory_iterator(core::resolve_sync_inbox_dir().parent_path()))
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos);
}

TEST(SyncWorker, TickDoesNothingWhileSyncIsOff) {
  testkit::TempHome home;
  auto db = open_db(home);
  // A device with an address is registered, so the empty `sync_state` cannot be put down to having
  // no peer.
  db->lock()->execute("INSERT INTO sync_devices (device_id, name, public_key, last_seen_ip) VALUES ('p', 'n', 'k', '127.0.0.1')");
  sync_tick(db);  // sync.enabled is "0": no request, nothing written
  EXPECT_EQ(db->lock()->query_i64("SELECT COUNT(*) FROM sync_state"), 0);
}

}  // namespace
}  // namespace glimmerdeck::sync
