// Share gallery serving: the gallery page and every image of a password share
// of twelve-megapixel JPEGs, fetched one request at a time with one
// connection per request, against nginx (`sendfile on`, one request per
// connection, its directory listing standing in for the page) serving the
// same files to the same client in the same run, and against
// `python3 -m http.server` as a second line. The ratios (ours / peer) and the
// per-request overhead are printed at the end; the target is at most 1.0
// against nginx.
// Second pair: 100 images each fetched with the password in the query
// (`?pw=`, as a browser that keeps the form's answer in its links sends
// them) against the same 100 files from each peer: one client.
//
// Third pair: the first `?pw=` fetch of a new share, which verifies the
// password with Argon2 (every later one meets the remembered digest), against
// one file from each peer.
// Then six viewers opening a new password share at once, against one.
// Fourth pair: 50 clients at once from 50 addresses, each fetching 10 images
// with `?pw=`, against each peer serving the same files to the same clients.
//
// Each benchmark runs 5 times, the runs of all of them shuffled together,
// and the ratios are of medians: a run lasts a fraction of a second, and
// separate runs drift by more than the differences sought. Arguments given
// on the command line take precedence. Last, a paired run alternates single
// requests to ours and to nginx (see paired_with_nginx).
//
// GD_BENCH_SHARE_IMAGES=N runs a reduced corpus (default 200).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/connection.h"
#include "jpeg_corpus.h"
#include "quiet_process.h"
#include "share_peers.h"
#include "ratio.h"
#include "share/shares.h"
#include "util/text.h"

extern char** environ;

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

using gd::bench::fetch;
using gd::bench::NginxServer;
using gd::bench::seconds_since;
using gd::bench::spawn_peer;

int image_count() {
  const char* v = std::getenv("GD_BENCH_SHARE_IMAGES");
  int n = v ? std::atoi(v) : 200;
  return n > 0 ? n : 200;
}

struct OurShare {
  fs::path dir;
  gd::db::DbHandle db;
  int port = 0;
  std::string token;
  // At exit: the library folder goes with the process (an open database
  // file is only unlinked).
  ~OurShare() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

OurShare& our_share(const std::vector<fs::path>& files) {
  static std::unique_ptr<OurShare> s = [&] {
    auto o = std::make_unique<OurShare>();
    o->dir = fs::temp_directory_path() / ("gd-bench-share-" + gd::util::uuid_v4());
    fs::create_directories(o->dir);
    o->db = gd::db::open_database(o->dir / "bench.db");
    std::vector<std::int64_t> ids;
    {
      auto conn = o->db->lock();
      conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('bench', 'Bench', ?1)", o->dir.string());
      std::int64_t lib = conn->last_insert_rowid();
      for (const auto& p : files) {
        conn->execute(
            "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation) VALUES (?1, ?2, ?3, ?4, 1, 0)",
            gd::util::uuid_v4(), lib, p.string(), p.filename().string());
        ids.push_back(conn->last_insert_rowid());
      }
    }
    auto info = gd::share::create_share(o->db, ids, std::string("bench password"));
    o->port = info.port;
    o->token = info.token;
    return o;
  }();
  return *s;
}

// python3 -m http.server on a free loopback port, serving the corpus folder.
struct PythonServer {
  pid_t pid = -1;
  int port = 0;
  explicit PythonServer(const fs::path& dir) {
    port = gd::bench::free_loopback_port();
    std::vector<std::string> args = {"/usr/bin/python3", "-m",          "http.server", std::to_string(port),
                                     "--bind",           "127.0.0.1",   "--directory", dir.string()};
    pid = spawn_peer(args, port);
    if (pid > 0) return;
  }
  ~PythonServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The peer over the corpus folder; skips the benchmark (nullptr) when it did not start.
std::unique_ptr<PythonServer> start_peer(benchmark::State& st, const std::vector<fs::path>& files) {
  auto py = std::make_unique<PythonServer>(files.front().parent_path());
  if (py->pid > 0) return py;
  st.SkipWithError("python3 -m http.server did not start");
  return nullptr;
}

std::unique_ptr<NginxServer> start_nginx(benchmark::State& st, const std::vector<fs::path>& files) {
  auto nginx = std::make_unique<NginxServer>(files.front().parent_path());
  if (nginx->pid > 0) return nginx;
  st.SkipWithError("nginx did not start (Debian package nginx-light)");
  return nullptr;
}

// The photo id of every tile on the share's gallery page, in page order;
// empty when the page fails.
std::vector<std::string> tile_ids(const OurShare& share) {
  std::string page;
  if (fetch(share.port, "/share/" + share.token + "?pw=bench+password", &page) < 0) return {};
  static const std::regex id("/p/([0-9]+)");
  std::vector<std::string> ids;
  for (std::sregex_iterator it(page.begin(), page.end(), id), e; it != e; ++it) ids.push_back((*it)[1].str());
  return ids;
}

std::string tile_target(const OurShare& share, const std::string& id) {
  return "/share/" + share.token + "/p/" + id + "?pw=bench+password";
}

// Every tile's image URL, with the password in the query, from the share's
// gallery page; skips the benchmark (empty) when the page fails or shows none.
std::vector<std::string> password_tile_targets(benchmark::State& st, const OurShare& share) {
  std::vector<std::string> targets;
  for (const auto& id : tile_ids(share)) targets.push_back(tile_target(share, id));
  if (targets.empty()) st.SkipWithError("gallery failed or shows no tiles");
  return targets;
}

double g_ours = 0, g_peer = 0, g_nginx = 0;
int g_requests = 0;
double g_small_ours = 0, g_small_peer = 0, g_small_nginx = 0;

// Mean seconds of one tiny request (no file body): the fixed cost of a request.
double small_request_time(int port, const std::string& target) {
  constexpr int kRounds = 200;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) fetch(port, target);
  return seconds_since(t0) / kRounds;
}

void BM_ShareGallery(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  OurShare& share = our_share(files);
  const std::string gallery = "/share/" + share.token + "?pw=bench+password";
  static const std::regex src("src=\"([^\"]+)\"");
  double total = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    std::string page;
    if (fetch(share.port, gallery, &page) < 0) st.SkipWithError("gallery failed");
    int images = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), src), e; it != e; ++it, ++images)
      if (fetch(share.port, (*it)[1]) <= 0) st.SkipWithError("image failed");
    if (images != static_cast<int>(files.size())) st.SkipWithError("wrong tile count");
    double secs = seconds_since(t0);
    st.SetIterationTime(secs);
    total += secs;
  }
  g_ours = total / static_cast<double>(st.iterations());
  g_small_ours = small_request_time(share.port, "/");
  g_requests = static_cast<int>(files.size()) + 1;
  st.counters["requests"] = g_requests;
}

// Times rounds of the listing and every file from a peer serving `files`
// on `port`; answers the mean seconds per round.
double time_peer_rounds(benchmark::State& st, int port, const std::vector<fs::path>& files) {
  double total = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (fetch(port, "/") < 0) st.SkipWithError("listing failed");
    for (const auto& f : files)
      if (fetch(port, "/" + f.filename().string()) <= 0) st.SkipWithError("file failed");
    double secs = seconds_since(t0);
    st.SetIterationTime(secs);
    total += secs;
  }
  st.counters["requests"] = static_cast<double>(files.size() + 1);
  return total / static_cast<double>(st.iterations());
}

void BM_PythonHttpServerPeer(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  const auto py = start_peer(st, files);
  if (!py) return;
  g_peer = time_peer_rounds(st, py->port, files);
  g_small_peer = small_request_time(py->port, "/missing");
}

void BM_NginxPeer(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  const auto nginx = start_nginx(st, files);
  if (!nginx) return;
  g_nginx = time_peer_rounds(st, nginx->port, files);
  g_small_nginx = small_request_time(nginx->port, "/missing");
}

constexpr int kPasswordFetches = 100;
bool g_password_images_ran = false;  // the paired run follows it

void BM_SharePasswordImages(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  OurShare& share = our_share(files);
  const std::vector<std::string> targets = password_tile_targets(st, share);
  if (targets.empty()) return;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasswordFetches; ++i)
      if (fetch(share.port, targets[static_cast<std::size_t>(i) % targets.size()]) <= 0) st.SkipWithError("image failed");
    st.SetIterationTime(seconds_since(t0));
  }
  st.counters["requests"] = kPasswordFetches;
  g_password_images_ran = true;
}

// kPasswordFetches files from a started peer, in the corpus' order, per iteration.
template <class Peer>
void time_peer_images(benchmark::State& st, const std::vector<fs::path>& files, const Peer& peer) {
  if (!peer) return;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasswordFetches; ++i)
      if (fetch(peer->port, "/" + files[static_cast<std::size_t>(i) % files.size()].filename().string()) <= 0)
        st.SkipWithError("file failed");
    st.SetIterationTime(seconds_since(t0));
  }
  st.counters["requests"] = kPasswordFetches;
}

void BM_PythonHttpServerImages(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  time_peer_images(st, files, start_peer(st, files));
}

void BM_NginxImages(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  time_peer_images(st, files, start_nginx(st, files));
}

// A fresh share of the corpus with the bench password: its first `?pw=`
// fetch meets no remembered password.
std::pair<int, std::string> fresh_password_share(const std::vector<fs::path>& files, std::int64_t& first_id) {
  OurShare& base = our_share(files);
  std::vector<std::int64_t> ids;
  {
    auto conn = base.db->lock();
    auto st = conn->prepare("SELECT id FROM photos ORDER BY id LIMIT 1");
    if (st.step()) ids.push_back(st.get_i64(0));
  }
  first_id = ids.empty() ? 0 : ids[0];
  auto info = gd::share::create_share(base.db, ids, std::string("bench password"));
  return {info.port, info.token};
}

void BM_SharePasswordCold(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  for (auto _ : st) {
    std::int64_t id = 0;
    auto [port, token] = fresh_password_share(files, id);  // hashing the password is not timed
    const std::string target = "/share/" + token + "/p/" + std::to_string(id) + "?pw=bench+password";
    auto t0 = std::chrono::steady_clock::now();
    if (fetch(port, target) <= 0) st.SkipWithError("cold fetch failed");
    st.SetIterationTime(seconds_since(t0));
  }
  st.counters["requests"] = 1;
}

// Viewers opening one new password share at the same moment (relatives
// following one link), each from an address of its own: seconds until the
// last has its image. Every one must be answered 200: a check that finds
// the hashing busy waits its turn instead of being refused.
constexpr int kColdViewers = 6;

void BM_SharePasswordColdAtOnce(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  for (auto _ : st) {
    std::int64_t id = 0;
    auto [port, token] = fresh_password_share(files, id);
    const std::string target = "/share/" + token + "/p/" + std::to_string(id) + "?pw=bench+password";
    std::atomic<bool> failed{false};
    std::vector<std::thread> viewers;
    auto t0 = std::chrono::steady_clock::now();
    for (int v = 0; v < kColdViewers; ++v)
      viewers.emplace_back([&, v] {
        if (fetch(port, target, nullptr, 0x7f000040u + static_cast<std::uint32_t>(v)) <= 0) failed = true;
      });
    for (auto& t : viewers) t.join();
    st.SetIterationTime(seconds_since(t0));
    if (failed) st.SkipWithError("a viewer was refused");
  }
  st.counters["requests"] = kColdViewers;
}

// The first image from a started peer, one fetch per iteration.
template <class Peer>
void time_first_image(benchmark::State& st, const std::vector<fs::path>& files, const Peer& peer) {
  if (!peer) return;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    if (fetch(peer->port, "/" + files.front().filename().string()) <= 0) st.SkipWithError("file failed");
    st.SetIterationTime(seconds_since(t0));
  }
  st.counters["requests"] = 1;
}

void BM_PythonHttpServerOneImage(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  time_first_image(st, files, start_peer(st, files));
}

void BM_NginxOneImage(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  time_first_image(st, files, start_nginx(st, files));
}

constexpr int kClients = 50;
constexpr int kFetchesPerClient = 10;

// `kClients` threads at once, each fetching its `kFetchesPerClient` targets
// from an address of its own (127.0.0.2 on), as that many viewers on the
// network would; seconds until the last is done, or a negative value on a
// failed fetch.
double concurrent_fetches(int port, const std::vector<std::string>& targets) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kFetchesPerClient; ++i)
        if (fetch(port, targets[static_cast<std::size_t>(c * kFetchesPerClient + i) % targets.size()], nullptr,
                  0x7f000002u + static_cast<std::uint32_t>(c)) <= 0)
          failed = true;
    });
  for (auto& t : clients) t.join();
  double secs = seconds_since(t0);
  return failed ? -1 : secs;
}

void BM_ShareConcurrentClients(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  OurShare& share = our_share(files);
  const std::vector<std::string> targets = password_tile_targets(st, share);
  if (targets.empty()) return;
  for (auto _ : st) {
    double secs = concurrent_fetches(share.port, targets);
    if (secs < 0) st.SkipWithError("image failed");
    st.SetIterationTime(std::max(secs, 1e-9));
  }
  st.counters["requests"] = kClients * kFetchesPerClient;
}

// kClients fetching from a started peer at once, per iteration.
template <class Peer>
void time_peer_clients(benchmark::State& st, const std::vector<fs::path>& files, const Peer& peer) {
  if (!peer) return;
  std::vector<std::string> targets;
  for (const auto& f : files) targets.push_back("/" + f.filename().string());
  for (auto _ : st) {
    double secs = concurrent_fetches(peer->port, targets);
    if (secs < 0) st.SkipWithError("file failed");
    st.SetIterationTime(std::max(secs, 1e-9));
  }
  st.counters["requests"] = kClients * kFetchesPerClient;
}

void BM_PythonHttpServerConcurrentClients(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  time_peer_clients(st, files, start_peer(st, files));
}

void BM_NginxConcurrentClients(benchmark::State& st) {
  const auto files = gd::bench::jpeg_corpus(image_count());
  time_peer_clients(st, files, start_nginx(st, files));
}

// The one-client `?pw=` images again, each request alternating with the same
// file from nginx, so that both meet the same moment of the machine: prints
// the median time per request of each and their ratio.
void paired_with_nginx() {
  const auto files = gd::bench::jpeg_corpus(image_count());
  OurShare& share = our_share(files);
  NginxServer nginx(files.front().parent_path());
  if (nginx.pid <= 0) return;
  std::vector<std::pair<std::string, std::string>> targets;  // ours, nginx's: the same file
  const std::vector<std::string> ids = tile_ids(share);  // before the lock: the page's handler takes it
  {
    auto conn = share.db->lock();
    auto name = conn->prepare("SELECT filename FROM photos WHERE id = ?1");
    for (const auto& id : ids) {
      name.reset();
      name.bind(1, static_cast<std::int64_t>(std::stoll(id)));
      if (name.step()) targets.emplace_back(tile_target(share, id), "/" + name.get_text(0));
    }
  }
  if (targets.empty()) return;
  constexpr int kPairs = 1000;
  std::vector<double> ours, peer;
  for (int k = 0; k < kPairs; ++k) {
    const auto& [mine, theirs] = targets[static_cast<std::size_t>(k) % targets.size()];
    // Which goes first alternates too.
    for (int side : {k % 2, 1 - k % 2}) {
      auto t0 = std::chrono::steady_clock::now();
      if (fetch(side == 0 ? share.port : nginx.port, side == 0 ? mine : theirs) <= 0) return;
      (side == 0 ? ours : peer).push_back(seconds_since(t0));
    }
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double a = median(ours), b = median(peer);
  std::cout << "paired, one client, " << kPairs << " `?pw=` images each alternating with nginx: median per request "
            << a * 1e6 << " us vs " << b * 1e6 << " us; ratio " << a / b << "\n";
}

}  // namespace

BENCHMARK(BM_SharePasswordCold)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_SharePasswordColdAtOnce)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_NginxOneImage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PythonHttpServerOneImage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ShareConcurrentClients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_NginxConcurrentClients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PythonHttpServerConcurrentClients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SharePasswordImages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_NginxImages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PythonHttpServerImages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ShareGallery)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_NginxPeer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PythonHttpServerPeer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

int main(int argc, char** argv) {
  gd::bench::jpeg_corpus(image_count());  // generate outside any timing
  // The defaults go first: a flag given again later wins.
  std::vector<char*> args = {argv[0], const_cast<char*>("--benchmark_repetitions=5"),
                             const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  args.push_back(nullptr);
  const int rc = gd::bench::run_with_ratios(static_cast<int>(args.size()) - 1, args.data(),
                                            {{"BM_ShareGallery", "BM_NginxPeer"},
                                             {"BM_SharePasswordImages", "BM_NginxImages"},
                                             {"BM_ShareConcurrentClients", "BM_NginxConcurrentClients"},
                                             {"BM_SharePasswordCold", "BM_NginxOneImage"},
                                             {"BM_SharePasswordColdAtOnce", "BM_SharePasswordCold"},
                                             {"BM_ShareGallery", "BM_PythonHttpServerPeer"},
                                             {"BM_SharePasswordImages", "BM_PythonHttpServerImages"},
                                             {"BM_SharePasswordCold", "BM_PythonHttpServerOneImage"},
                                             {"BM_ShareConcurrentClients", "BM_PythonHttpServerConcurrentClients"}});
  if (rc != 0) return rc;
  if (g_password_images_ran) paired_with_nginx();
  for (const auto& [name, peer, small_peer] : {std::tuple{"nginx", g_nginx, g_small_nginx},
                                                {"python http.server", g_peer, g_small_peer}}) {
    if (g_ours <= 0 || peer <= 0) continue;
    std::cout << "images " << image_count() << ": share gallery " << g_ours * 1e3 << " ms, " << name << " "
              << peer * 1e3 << " ms; per request " << g_ours / g_requests * 1e6 << " us vs "
              << peer / g_requests * 1e6 << " us; a request without a file body " << g_small_ours * 1e6
              << " us vs " << small_peer * 1e6 << " us\n";
  }
  return 0;
}
