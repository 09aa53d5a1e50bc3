// Share images that need a rendition, on a first visit: HEIC photos and
// twelve-megapixel JPEGs the user turned (stored rotation 90) go to a
// browser as upright JPEGs, made on the first request and kept in the
// preview cache. Against nginx (Debian `nginx-light`, as bench_share runs
// it) serving the same renditions pre-rendered — the very files ours made,
// copied to a folder of their own — to the same client in the same run:
//   BM_RenditionsFirstVisit        every image once, one client, the preview
//                                  cache emptied before each pass
//   BM_RenditionsFirstVisitClients the same with one client per usable core
//                                  at once, each fetching its share
//   BM_RenditionsWarm              every image once more, cache filled
//   BM_NginxPrerendered(Clients)   nginx, the same files, the same clients
// Printed after the ratios, the single-flight check: for each image, with
// the cache emptied, one request alone and then two at once for that one
// rendition; the wall time and this process's CPU time (the server runs in
// it) of the pair over the single request's. A CPU ratio near 2 means both
// requests rendered; near 1, the second waited for the first one's file.
//
// The sources are made once under the shared corpus folder: HEIC copies of
// the first corpus JPEGs (libvips heifsave) and the corpus JPEGs themselves.
// GD_BENCH_RENDITION_IMAGES=N: N photos, half HEIC, half turned (default 16).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

#include "core/paths.h"
#include "db/connection.h"
#include "jpeg_corpus.h"
#include "ratio.h"
#include "share/shares.h"
#include "share_peers.h"
#include "util/cores.h"
#include "util/text.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;
using gd::bench::fetch;
using gd::bench::seconds_since;

namespace {

int image_count() {
  const char* v = std::getenv("GD_BENCH_RENDITION_IMAGES");
  const int n = v ? std::atoi(v) : 16;
  return n >= 2 ? n : 16;
}

// The HEIC copy of a corpus JPEG, made when missing.
fs::path heic_of(const fs::path& jpeg) {
  const fs::path dir = gd::bench::kJpegCorpusCache / "heic";
  fs::create_directories(dir);
  const fs::path out = dir / (jpeg.stem().string() + ".heic");
  if (!fs::exists(out)) {
    const fs::path part = dir / (jpeg.stem().string() + ".part.heic");
    vips::VImage::new_from_file(jpeg.c_str()).heifsave(part.c_str(), vips::VImage::option()->set("Q", 60));
    fs::rename(part, out);
  }
  return out;
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Setup {
  fs::path dir;                  // library, preview cache, nginx folder
  gd::db::DbHandle db;
  int port = 0;
  std::vector<std::string> targets;       // one per photo, share order
  std::vector<std::string> peer_targets;  // the same renditions from nginx
  fs::path cache() const { return dir / "thumbs" / "preview"; }
  fs::path peer_root() const { return dir / "prerendered"; }

  void empty_cache() const {
    std::error_code ec;
    fs::remove_all(cache(), ec);
  }

  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static std::unique_ptr<Setup> s = [] {
    auto o = std::make_unique<Setup>();
    o->dir = fs::temp_directory_path() / ("gd-bench-renditions-" + gd::util::uuid_v4());
    fs::create_directories(o->dir / "thumbs");
    gd::core::set_thumbs_root_once(o->dir / "thumbs");
    const int n = image_count();
    const auto jpegs = gd::bench::jpeg_corpus(n);
    o->db = gd::db::open_database(o->dir / "bench.db");
    std::vector<std::int64_t> ids;
    {
      auto conn = o->db->lock();
      conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('bench', 'Bench', ?1)", o->dir.string());
      const std::int64_t lib = conn->last_insert_rowid();
      for (int i = 0; i < n; ++i) {
        const bool heic = i % 2 == 0;
        const fs::path file = heic ? heic_of(jpegs[static_cast<std::size_t>(i)]) : jpegs[static_cast<std::size_t>(i)];
        conn->execute(
            "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation) "
            "VALUES (?1, ?2, ?3, ?4, 1, ?5)",
            gd::util::uuid_v4(), lib, file.string(), file.filename().string(), heic ? 0 : 90);
        ids.push_back(conn->last_insert_rowid());
      }
    }
    const auto info = gd::share::create_share(o->db, ids, std::nullopt);
    o->port = info.port;
    for (auto id : ids) o->targets.push_back("/share/" + info.token + "/p/" + std::to_string(id));
    // One pass renders every rendition; nginx serves copies of them.
    for (const auto& t : o->targets)
      if (fetch(o->port, t) <= 0) throw std::runtime_error("rendition request failed: " + t);
    fs::create_directories(o->peer_root());
    for (const auto& e : fs::directory_iterator(o->cache())) {
      fs::copy_file(e.path(), o->peer_root() / e.path().filename());
      o->peer_targets.push_back("/" + e.path().filename().string());
    }
    if (o->peer_targets.size() != ids.size()) throw std::runtime_error("not one rendition per photo");
    return o;
  }();
  return *s;
}

// Every target fetched once by `clients` threads at once, each taking every
// clients-th target; seconds, or a negative value on a failed fetch.
double fetch_all(int port, const std::vector<std::string>& targets, unsigned clients) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (unsigned c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (std::size_t i = c; i < targets.size(); i += clients)
        if (fetch(port, targets[i]) <= 0) failed = true;
    });
  for (auto& t : threads) t.join();
  const double secs = seconds_since(t0);
  return failed ? -1 : secs;
}

unsigned client_count() { return std::max(1u, static_cast<unsigned>(gd::util::usable_cores())); }

void time_ours(benchmark::State& st, unsigned clients, bool cold) {
  Setup& s = setup();
  for (auto _ : st) {
    if (cold) s.empty_cache();
    const double secs = fetch_all(s.port, s.targets, clients);
    if (secs < 0) st.SkipWithError("a rendition request failed");
    st.SetIterationTime(std::max(secs, 1e-9));
  }
  st.counters["images"] = static_cast<double>(s.targets.size());
  st.counters["clients"] = clients;
}

void time_nginx(benchmark::State& st, unsigned clients) {
  Setup& s = setup();
  gd::bench::NginxServer nginx(s.peer_root());
  if (nginx.pid <= 0) {
    st.SkipWithError("nginx did not start (Debian package nginx-light)");
    return;
  }
  for (auto _ : st) {
    const double secs = fetch_all(nginx.port, s.peer_targets, clients);
    if (secs < 0) st.SkipWithError("an nginx request failed");
    st.SetIterationTime(std::max(secs, 1e-9));
  }
  st.counters["clients"] = clients;
}

void BM_RenditionsFirstVisit(benchmark::State& st) { time_ours(st, 1, true); }
void BM_RenditionsFirstVisitClients(benchmark::State& st) { time_ours(st, client_count(), true); }
void BM_RenditionsWarm(benchmark::State& st) { time_ours(st, 1, false); }
void BM_NginxPrerendered(benchmark::State& st) { time_nginx(st, 1); }
void BM_NginxPrerenderedClients(benchmark::State& st) { time_nginx(st, client_count()); }

BENCHMARK(BM_RenditionsFirstVisit)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RenditionsFirstVisitClients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RenditionsWarm)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_NginxPrerendered)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_NginxPrerenderedClients)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Two first requests for one rendition at once, against one alone.
void single_flight() {
  Setup& s = setup();
  double one_wall = 0, one_cpu = 0, two_wall = 0, two_cpu = 0;
  for (const auto& target : s.targets) {
    s.empty_cache();
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    const bool ok1 = fetch(s.port, target) > 0;
    one_wall += seconds_since(t0);
    one_cpu += cpu_seconds() - c0;
    s.empty_cache();
    std::atomic<bool> ok2{true};
    c0 = cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    std::thread a([&] { ok2 = fetch(s.port, target) > 0 && ok2; });
    std::thread b([&] { ok2 = fetch(s.port, target) > 0 && ok2; });
    a.join();
    b.join();
    two_wall += seconds_since(t0);
    two_cpu += cpu_seconds() - c0;
    if (!ok1 || !ok2) {
      std::cout << "single-flight: a request failed\n";
      return;
    }
  }
  std::cout << "single-flight: two first requests for one rendition at once, over one alone: wall "
            << two_wall / one_wall << "x, CPU " << two_cpu / one_cpu << "x (" << s.targets.size()
            << " renditions; CPU near 2: each request renders)\n";
}

}  // namespace

int main(int argc, char** argv) {
  gd::imaging::init_vips();
  try {
    setup();
  } catch (const std::exception& e) {
    std::cerr << "setting up the share failed: " << e.what() << "\n";
    return 1;
  }
  const int rc = gd::bench::run_with_ratios(argc, argv,
                                            {{"BM_RenditionsFirstVisit", "BM_NginxPrerendered"},
                                             {"BM_RenditionsFirstVisitClients", "BM_NginxPrerenderedClients"},
                                             {"BM_RenditionsWarm", "BM_NginxPrerendered"}});
  if (rc == 0) single_flight();
  return rc;
}
