// A phone backup: N four-megabyte JPEG-sized files uploaded one after another
// through /sync/upload (multipart, proof of the pair key) to a desktop in a
// peer process, against the floor of sha256sum plus cp of the same files into
// a folder on the same disk and `sync -f` of that folder (the desktop fsyncs
// each received photo before it answers). Reports the desktop's peak resident memory
// (counter server_peak_rss_mb). N = GD_BENCH_SYNC_PHOTOS (default 100). Each
// side runs three times; the ratio is of the medians.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/process.h"
#include "forked_peer.h"
#include "ratio.h"
#include "lan/router.h"
#include "lan/server.h"
#include "support/temp_home.h"
#include "sync/envelope.h"
#include "sync/http_client.h"
#include "sync/identity.h"
#include "sync/pairing.h"
#include "sync/proof.h"
#include "sync/routes_mobile.h"
#include "util/text.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

int photo_count() {
  const char* v = std::getenv("GD_BENCH_SYNC_PHOTOS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : 100;
}

struct DeskInfo {
  std::uint16_t port = 0;
  char code[8] = {};
};

pid_t g_desk = -1;
DeskInfo g_info;

void run_desk(int fd) {
  gd::testkit::TempHome home;
  fs::create_directories(home.data_dir());
  auto db = gd::db::open_database(home.data_dir() / "glimmerdeck.db");
  DeskInfo info;
  {
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path, is_default) VALUES ('lib', 'L', '/', 1)");
    auto id = gd::sync::load_or_create_identity(*conn);
    auto offer = gd::sync::create_pairing(*conn, id.device_id, id.public_key);
    std::snprintf(info.code, sizeof info.code, "%s", offer.code.c_str());
  }
  gd::lan::set_sync_context(db);
  gd::sync::install_mobile_routes();
  auto server = gd::lan::HttpServer::bind("127.0.0.1:0");
  info.port = server->port();
  if (::write(fd, &info, sizeof info) != sizeof info) std::_Exit(1);
  // As the process's own server: the head check first, then the handler.
  server->serve(gd::lan::LanService{[](gd::lan::LanRequest& r) { return gd::lan::handle_lan_request(r); },
                                    [](gd::lan::LanRequest& r) { return gd::lan::head_lan_request(r); }});
  std::_Exit(0);
}

struct Phone {
  gd::testkit::TempDir files;
  std::vector<fs::path> paths;
  std::string id = "00112233445566778899aabbccddeeff";
  std::string key, base;
};
Phone* g_phone = nullptr;

void setup_phone() {
  g_phone = new Phone;
  auto& p = *g_phone;
  std::string bytes(4u << 20, '\0');
  for (int i = 0; i < photo_count(); ++i) {
    gd::util::random_bytes(bytes.data(), bytes.size());
    p.paths.push_back(p.files.path() / ("IMG_" + std::to_string(i) + ".jpg"));
    std::ofstream(p.paths.back(), std::ios::binary) << bytes;
  }
  gd::sync::Key32 priv{};
  gd::util::random_bytes(priv.data(), priv.size());
  p.base = "http://127.0.0.1:" + std::to_string(g_info.port);
  nlohmann::json body = {{"code", g_info.code},
                         {"mobile_pub", gd::sync::key_text(gd::sync::x25519_public(priv))},
                         {"mobile_device_id", p.id}};
  std::string text = body.dump();
  auto r = gd::sync::http_request("POST", p.base + "/sync/pair/complete", {}, &text, {});
  p.key = gd::sync::derive_shared_key(gd::sync::key_text(priv), nlohmann::json::parse(r.body)["desktop_pub"].get<std::string>());
}

double peak_rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// New bytes at the start of every photo, so that each repetition uploads
// photos the desktop has not seen (the same sizes, other hashes).
void fresh_photo_bytes() {
  for (const auto& path : g_phone->paths) {
    char head[64];
    gd::util::random_bytes(head, sizeof head);
    std::fstream(path, std::ios::binary | std::ios::in | std::ios::out).write(head, sizeof head);
  }
}

void BM_PhoneUpload(benchmark::State& state) {
  auto& p = *g_phone;
  fresh_photo_bytes();
  // The phone's side stays small: each photo is read straight into its place
  // in one reused body buffer, so the time is the desktop's receive.
  constexpr std::string_view kBoundary = "gdBenchBoundary7f3a9c1e5b2d";
  const std::string head = "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"photo\"\r\n\r\n";
  std::string body;
  for (auto _ : state) {
    for (const auto& path : p.paths) {
      const std::string tail_start = "\r\n--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n";
      const std::string tail_end = "\r\n--" + std::string(kBoundary) +
                                   "\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n" +
                                   path.filename().string() + "\r\n--" + std::string(kBoundary) + "--\r\n";
      const std::size_t size = fs::file_size(path);
      body.resize(head.size() + size + tail_start.size() + 64 + tail_end.size());
      std::memcpy(body.data(), head.data(), head.size());
      std::ifstream(path, std::ios::binary).read(body.data() + head.size(), static_cast<std::streamsize>(size));
      const std::string sha = gd::sync::sha256_hex(std::string_view(body).substr(head.size(), size));
      std::string tail = tail_start + sha + tail_end;
      std::memcpy(body.data() + head.size() + size, tail.data(), tail.size());
      std::vector<std::string> headers = {
          "X-Glimmerdeck-Device: " + p.id, "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary),
          "X-Sync-Proof: " + gd::sync::make_proof(p.key, "POST", "/sync/upload", gd::sync::sha256_hex(body),
                                                  gd::util::unix_now())};
      gd::sync::HttpLimits limits;
      limits.timeout = std::chrono::seconds(60);
      auto r = gd::sync::http_request("POST", p.base + "/sync/upload", headers, &body, limits);
      if (r.status != 200) {
        state.SkipWithError(("upload answered " + std::to_string(r.status) + " " + r.body).c_str());
        break;
      }
    }
  }
  state.counters["server_peak_rss_mb"] = peak_rss_mb(g_desk);
}

void BM_Sha256sumCpFloor(benchmark::State& state) {
  auto& p = *g_phone;
  gd::testkit::TempDir out;
  for (auto _ : state) {
    std::vector<std::string> sum = {"sha256sum"}, cp = {"cp"};
    for (const auto& path : p.paths) {
      sum.push_back(path.string());
      cp.push_back(path.string());
    }
    cp.push_back(out.path().string());
    if (!gd::platform::run_quietly_ok(sum) || !gd::platform::run_quietly_ok(cp) ||
        !gd::platform::run_quietly_ok({"sync", "-f", out.path().string()})) {
      state.SkipWithError("floor failed");
    }
  }
}

// Three repetitions each; the ratio is of the medians.
BENCHMARK(BM_PhoneUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Sha256sumCpFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  g_desk = gd::bench::fork_peer(g_info, run_desk);
  if (g_desk < 0) return 1;
  setup_phone();
  int rc = gd::bench::run_with_ratios(argc, argv, {{"BM_PhoneUpload", "BM_Sha256sumCpFloor"}});
  gd::bench::stop_peer(g_desk);
  return rc;
}
