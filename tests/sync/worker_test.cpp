#include "sync/worker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "share/server.h"
#include "support/temp_home.h"
#include "sync_fixture.h"
#include "sync/envelope.h"
#include "util/text.h"

namespace glimmerdeck::sync {
namespace {

namespace fs = std::filesystem;

// A peer that records the pushed photo uuids and answers with `status`.
struct FakePeer {
  std::shared_ptr<share::HttpServer> server = share::HttpServer::bind("127.0.0.1:0");
  std::mutex mu;
  std::vector<std::string> pushed;
  int status = 500;
  std::thread thread;
  FakePeer() {
    thread = std::thread([this] {
      server->serve([this](share::LanRequest& r) {
        share::read_whole_body(r, share::kPhotoBodyCap);
        std::lock_guard lock(mu);
        if (r.target == "/sync/photo") pushed.push_back(r.header("X-Photo-Uuid").value_or(""));
        return share::LanReply::text(status, "x");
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
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE device_id = 'peer' AND status = 'failed'"), 3);
    EXPECT_EQ(conn->query_opt_text("SELECT last_error FROM sync_state WHERE photo_uuid = 'a'"),
              "HTTP 500 Internal Server Error");
    EXPECT_NE(conn->query_opt_text("SELECT last_error FROM sync_state WHERE photo_uuid = 'b'")->find("IO error"),
              std::string::npos);
  }
  add("d", true);  // never tried: goes first
  {
    std::lock_guard lock(peer.mu);
    peer.pushed.clear();
    peer.status = 200;
  }
  push_to_peer(db, target, peer.base(), "me", key);
  {
    std::lock_guard lock(peer.mu);
    ASSERT_EQ(peer.pushed.size(), 3u);
    EXPECT_EQ(peer.pushed[0], "d");
    for (const auto& u : peer.pushed) EXPECT_NE(u, "locked");
  }
  auto conn = db->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE status = 'synced'"), 3);
  EXPECT_EQ(conn->query_opt_text("SELECT status FROM sync_state WHERE photo_uuid = 'b'"), "failed");
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM sync_state WHERE photo_uuid = 'locked'"), 0);
}

TEST(SyncWorker, TickDoesNothingWhileSyncIsOff) {
  testkit::TempHome home;
  auto db = open_db(home);
  db->lock()->execute("INSERT INTO sync_devices (device_id, name, public_key, last_seen_ip) VALUES ('p', 'n', 'k', '127.0.0.1')");
  sync_tick(db);  // sync.enabled is "0": no request, nothing written
  EXPECT_EQ(db->lock()->query_i64("SELECT COUNT(*) FROM sync_state"), 0);
}

}  // namespace
}  // namespace glimmerdeck::sync
