// One pull of N four-megabyte photos from a peer process (the sync tick's
// pull step driven directly), against the floor of curl fetching the same
// files unsealed from `python3 -m http.server` on loopback plus sha256sum of
// them, then `sync -f` of their folder: the pull keeps each photo only once
// it is on disk (fsync), so the floor's files must be too.
// N = GD_BENCH_SYNC_PHOTOS (default 100).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/paths.h"
#include "platform/process.h"
#include "forked_peer.h"
#include "quiet_process.h"
#include "ratio.h"
#include "lan/router.h"
#include "lan/server.h"
#include "support/temp_home.h"
#include "sync/envelope.h"
#include "sync/http_client.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/routes.h"
#include "sync/worker.h"
#include "util/text.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

int photo_count() {
  const char* v = std::getenv("GD_BENCH_SYNC_PHOTOS");
  // atoi gives 0 for text, so unset, "abc", "0" and "-5" all fall back to 100. The peer writes
  // this many photos and BM_SyncPull expects this many rows, so both processes must see the same
  // setting.
  return v && std::atoi(v) > 0 ? std::atoi(v) : 100;
}

gd::db::DbHandle open_db(const gd::testkit::TempHome& home) {
  fs::create_directories(home.data_dir());
  auto db = gd::db::open_database(home.data_dir() / "glimmerdeck.db");
  // The photo rows that run_peer inserts name library_id 1, so they rely on this being the first
  // library in a fresh database.
  db->lock()->execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('lib', 'L', '/', 1)");
  return db;
}

// Crosses from the peer to the parent as raw bytes, so it holds fixed arrays; a std::string would
// carry a pointer that means nothing in the other process. The code has room for 7 characters and
// the path for 511, each plus its terminator.
struct PeerInfo {
  std::uint16_t port = 0;
  char code[8] = {};
  char photos_dir[512] = {};
};

pid_t g_peer = -1;
PeerInfo g_info;

// The peer: its own home, N photos, a pairing code, the LAN server.
void run_peer(int fd) {
  gd::testkit::TempHome home;
  auto db = open_db(home);
  fs::path dir = home.root() / "photos";
  fs::create_directories(dir);
  std::string bytes(4u << 20, '\0');
  PeerInfo info;
  {
    // The lock ends with this block, before the server starts handling requests on the same
    // database handle.
    auto conn = db->lock();
    for (int i = 0; i < photo_count(); ++i) {
      // Fresh random bytes for each photo give each its own hash, which is taken from this buffer
      // rather than by reading the file back.
      gd::util::random_bytes(bytes.data(), bytes.size());
      fs::path p = dir / ("p" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary) << bytes;
      conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256) VALUES (?1, 1, ?2, ?3, ?4, ?5)",
                    gd::util::uuid_v4(), p.string(), p.filename().string(), static_cast<std::int64_t>(bytes.size()),
                    gd::sync::sha256_hex(bytes));
    }
    auto id = gd::sync::load_or_create_identity(*conn);
    auto offer = gd::sync::create_pairing(*conn, id.device_id, id.public_key);
    std::snprintf(info.code, sizeof info.code, "%s", offer.code.c_str());
  }
  std::snprintf(info.photos_dir, sizeof info.photos_dir, "%s", dir.c_str());
  gd::lan::set_sync_context(db);
  gd::sync::install_sync_routes();
  auto server = gd::lan::HttpServer::bind("127.0.0.1:0");
  info.port = server->port();
  // Sent only once the port, code and routes are in place. Binding to port 0 lets the kernel
  // choose, so the real port is known only after bind.
  if (::write(fd, &info, sizeof info) != sizeof info) std::_Exit(1);
  server->serve([](gd::lan::LanRequest& r) { return gd::lan::handle_lan_request(r); });
  std::_Exit(0);
}

struct Local {
  gd::testkit::TempHome home;
  gd::db::DbHandle db = open_db(home);
  gd::sync::PeerTarget peer;
  std::string own_id, key, base;
};
Local* g_local = nullptr;

void setup_local() {
  g_local = new Local;
  auto& l = *g_local;
  gd::sync::DeviceIdentity me;
  {
    auto conn = l.db->lock();
    me = gd::sync::load_or_create_identity(*conn);
  }
  l.base = "http://127.0.0.1:" + std::to_string(g_info.port);
  nlohmann::json body = {{"code", g_info.code}, {"peer_device_id", me.device_id}, {"peer_name", "bench"},
                         {"peer_public_key", me.public_key}};
  std::string text = body.dump();
  auto r = gd::sync::http_request("POST", l.base + "/sync/pair", {}, &text, {});
  auto j = nlohmann::json::parse(r.body);
  l.peer = {j["device_id"], "127.0.0.1", j["public_key"]};
  l.own_id = me.device_id;
  // Each side combines its own private key with the other's public key, so this needs the key from
  // the pairing answer just parsed.
  l.key = gd::sync::derive_shared_key(*gd::sync::device_private_key(), l.peer.public_key);
}

void BM_SyncPull(benchmark::State& state) {
  auto& l = *g_local;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto conn = l.db->lock();
      // Without this the second iteration would start with the rows of the first and have little
      // left to pull. The lock is dropped before timing resumes, since the pull is handed the same
      // database.
      conn->execute("DELETE FROM photos");
      conn->execute("DELETE FROM sync_state");
    }
    state.ResumeTiming();
    gd::sync::pull_from_peer(l.db, l.peer, l.base, l.own_id, l.key);
  }
  auto conn = l.db->lock();
  // Each iteration empties the table first, so this counts the last pull alone: 100 rows after two
  // iterations, not 200.
  if (conn->query_i64("SELECT COUNT(*) FROM photos") != photo_count()) state.SkipWithError("not every photo arrived");
}

void BM_CurlFloor(benchmark::State& state) {
  const auto port = static_cast<std::uint16_t>(gd::bench::free_loopback_port());
  pid_t server = -1;
  if ((server = ::fork()) == 0) {
    ::chdir(g_info.photos_dir);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execl("/usr/bin/python3", "python3", "-m", "http.server", std::to_string(port).c_str(), "--bind", "127.0.0.1",
            static_cast<char*>(nullptr));
    // Reached only when execl fails; it keeps the child from running on as a second copy of the
    // benchmark.
    std::_Exit(127);
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Waits for the server to answer, up to 100 tries with 50 ms pauses, about five seconds, so its
  // startup stays out of the timing.
  for (int i = 0; i < 100 && !gd::platform::run_quietly_ok({"curl", "-sf", "--noproxy", "*", "-o", "/dev/null", base}); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gd::testkit::TempDir out;
  for (auto _ : state) {
    std::vector<std::string> curl = {"curl", "-sf", "--noproxy", "*"};
    std::vector<std::string> sum = {"sha256sum"};
    for (int i = 0; i < photo_count(); ++i) {
      std::string f = (out.path() / ("p" + std::to_string(i) + ".jpg")).string();
      // One curl process takes all the files, so process startup is paid once, not per photo. The
      // names must match those run_peer writes.
      curl.insert(curl.end(), {"-o", f, base + "p" + std::to_string(i) + ".jpg"});
      sum.push_back(f);
    }
    if (!gd::platform::run_quietly_ok(curl) || !gd::platform::run_quietly_ok(sum) ||
        !gd::platform::run_quietly_ok({"sync", "-f", out.path().string()})) {
      state.SkipWithError("curl floor failed");
    }
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

// Real time, because much of the work happens in other processes, whose CPU time this one would
// not count.
BENCHMARK(BM_SyncPull)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CurlFloor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before setup_local, which needs the peer's port and pairing code from g_info.
  g_peer = gd::bench::fork_peer(g_info, run_peer);
  if (g_peer < 0) return 1;
  setup_local();
  int rc = gd::bench::run_with_ratios(argc, argv, {{"BM_SyncPull", "BM_CurlFloor"}});
  // Stopped only after both benchmarks: the curl floor also serves its files from the peer's photo
  // folder.
  gd::bench::stop_peer(g_peer);
  return rc;
}
