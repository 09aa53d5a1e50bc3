// Start-up on a fresh home: from nothing to a migrated database with its
// default library, read pool and log. Compared with floors measured in the
// same run:
//   in process   BM_Setup        over BM_FloorRawSqlite   (the same PRAGMAs and
//                migration texts, each in its own transaction, through the bare
//                sqlite3 C API: no logging, no paths, no read pool, no library)
//   whole process BM_ProcessInvoke over BM_ProcessSqliteCli (`glimmerdeck invoke`
//                answering one settings read, against the sqlite3 shell running
//                the same schema text on a fresh file)
//   warm library BM_ProcessInvokeWarm over BM_ProcessSqliteCliWarm (the same
//                pair on a library of GD_BENCH_PHOTOS photos, 1,000,000 by
//                default, built once under GD_BENCH_TMP and reused: start-up
//                must not grow with the library, target at most 3x)
// The ratios are the overhead of our layer over what SQLite needs anyway.
//
// Printed before the table: the stdio host's start over a library of
// GD_BENCH_CLIP_VECTORS photos with 512-float image embeddings (100,000 by
// default, 0 skips it; run it at 1,000,000 too). From the process start it is
// asked one request after another (a settings read, then the index's state)
// until the start-up index build is over: the first answer after the start
// and the longest answer while the build ran, against the first answer of the
// same program on the same library before the embeddings were stored
// (target: within 0.1 s of it). And the first page of 200 photos asked
// while the build runs, against the same page asked of the host with no
// embeddings (medians; target at most 1.5x).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quiet_process.h"
#include "ratio.h"
#include "support/temp_home.h"

#include "core/logging.h"
#include "app/startup.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "ai/clip/index.h"

extern char** environ;

namespace {

using namespace glimmerdeck;
namespace fs = std::filesystem;

// A fresh home with HOME and XDG folders inside it, removed afterwards.
using FreshHome = testkit::TempHome;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK) throw std::runtime_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

void BM_Setup(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    {
      FreshHome home;
      st.ResumeTiming();
      app::start_logging();
      auto state = app::setup();
      benchmark::DoNotOptimize(state.get());
      // Teardown is timed, as the floor's sqlite3_close_v2 is.
      state.reset();
      st.PauseTiming();
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_Setup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorRawSqlite(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    {
      FreshHome home;
      const std::string path = (home.root() / "floor.db").string();
      st.ResumeTiming();
      sqlite3* db = nullptr;
      check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr),
            db);
      check(sqlite3_exec(db, db::kPragmaBatch, nullptr, nullptr, nullptr), db);
      check(sqlite3_exec(db,
                         "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, "
                         "applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
                         nullptr, nullptr, nullptr),
            db);
      for (const auto& m : db::migration_table()) {
        check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
        check(sqlite3_exec(db, m.sql, nullptr, nullptr, nullptr), db);
        const std::string v = "INSERT INTO schema_version (version) VALUES (" + std::to_string(m.version) + ")";
        check(sqlite3_exec(db, v.c_str(), nullptr, nullptr, nullptr), db);
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
      }
      sqlite3_close_v2(db);
      st.PauseTiming();
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_FloorRawSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs a program with an argument vector, output discarded; returns its status.
int run_quiet(const std::vector<std::string>& args) {
  const pid_t pid = glimmerdeck::bench::spawn_quiet(args);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

fs::path glimmerdeck_binary() {
  if (const char* p = std::getenv("GD_BINARY")) return p;
  // bench_startup lives in <build>/bench/, the program in <build>/.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "glimmerdeck";
}

void BM_ProcessInvoke(benchmark::State& st) {
  const std::string bin = glimmerdeck_binary().string();
  if (!fs::exists(bin)) {
    st.SkipWithError("glimmerdeck binary not found (set GD_BINARY)");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    {
      FreshHome home;
      st.ResumeTiming();
      int rc = run_quiet({bin, "invoke", "settings_get", R"({"key":"app.locale"})"});
      st.PauseTiming();
      if (rc != 0) {
        st.SkipWithError("glimmerdeck invoke failed");
        break;
      }
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessInvoke)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessSqliteCli(benchmark::State& st) {
  const std::string cli = "/usr/bin/sqlite3";
  if (!fs::exists(cli)) {
    st.SkipWithError("sqlite3 shell not installed");
    return;
  }
  for (auto _ : st) {
    st.PauseTiming();
    {
      FreshHome home;
      const fs::path script = home.root() / "schema.sql";
      {
        std::ofstream out(script);
        out << db::kPragmaBatch << "\n"
            << "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, "
               "applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);\n";
        for (const auto& m : db::migration_table())
          out << "BEGIN;\n" << m.sql << "\nINSERT INTO schema_version (version) VALUES (" << m.version
              << ");\nCOMMIT;\n";
        out << "SELECT value FROM settings WHERE key = 'app.locale';\n";
      }
      const std::string db_path = (home.root() / "cli.db").string();
      const std::string read = ".read " + script.string();
      st.ResumeTiming();
      int rc = run_quiet({cli, "-bail", db_path, read});
      st.PauseTiming();
      if (rc != 0) {
        st.SkipWithError("sqlite3 shell failed");
        break;
      }
    }
    st.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessSqliteCli)->Unit(benchmark::kMillisecond)->UseRealTime();

// A home holding a migrated library of `photos` rows, made once and kept
// (building a million rows takes a while); the environment points at it.
class WarmHome {
 public:
  explicit WarmHome(std::int64_t photos) {
    const char* base = std::getenv("GD_BENCH_TMP");
    root_ = fs::path(base && *base ? base : "/tmp") / ("gd-bench-warm-" + std::to_string(photos));
    point_environment();
    const fs::path db = db_path();
    const fs::path ready = root_ / "ready";
    if (fs::exists(ready)) return;
    fs::remove_all(root_);
    fs::create_directories(root_);
    point_environment();
    {
      auto state = app::setup();
      auto conn = state->db->lock();
      db::Transaction tx(*conn);
      conn->execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
          "INSERT INTO photos (uuid, library_id, path, filename, extension, size_bytes, sha256, width, height,\n"
          "                    orientation, captured_at)\n"
          "SELECT printf('u-%d', i), 1, printf('/photos/%04d/IMG_%07d.jpg', i % 997, i),\n"
          "       printf('IMG_%07d.jpg', i), 'jpg', 3000000 + i, printf('%064d', i), 4000, 3000, 0,\n"
          "       datetime(1500000000 + i * 60, 'unixepoch')\n"
          "FROM n",
          photos);
      tx.commit();
      conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::ofstream(ready) << "ok\n";
  }
  fs::path db_path() const { return root_ / ".local/share/com.quorvale.glimmerdeck/glimmerdeck.db"; }

 private:
  void point_environment() {
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".config").c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    ::setenv("GLIMMERDECK_CREDENTIAL_STORE", "file", 1);
    ::setenv("GLIMMERDECK_MDNS", "off", 1);
  }
  fs::path root_;
};

std::int64_t warm_photos() {
  const char* n = std::getenv("GD_BENCH_PHOTOS");
  return n && *n ? std::atoll(n) : 1000000;
}

void BM_ProcessInvokeWarm(benchmark::State& st) {
  const std::string bin = glimmerdeck_binary().string();
  if (!fs::exists(bin)) {
    st.SkipWithError("glimmerdeck binary not found (set GD_BINARY)");
    return;
  }
  WarmHome home(warm_photos());
  run_quiet({bin, "invoke", "settings_get", R"({"key":"app.locale"})"});  // warm the page cache
  for (auto _ : st) {
    if (run_quiet({bin, "invoke", "settings_get", R"({"key":"app.locale"})"}) != 0) {
      st.SkipWithError("glimmerdeck invoke failed");
      break;
    }
  }
}
BENCHMARK(BM_ProcessInvokeWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProcessSqliteCliWarm(benchmark::State& st) {
  const std::string cli = "/usr/bin/sqlite3";
  if (!fs::exists(cli)) {
    st.SkipWithError("sqlite3 shell not installed");
    return;
  }
  WarmHome home(warm_photos());
  const std::string db = home.db_path().string();
  const std::string sql = "SELECT value FROM settings WHERE key = 'app.locale'";
  run_quiet({cli, db, sql});
  for (auto _ : st) {
    if (run_quiet({cli, db, sql}) != 0) {
      st.SkipWithError("sqlite3 shell failed");
      break;
    }
  }
}
BENCHMARK(BM_ProcessSqliteCliWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

// The stdio host with pipes on its standard input and output.
class Host {
 public:
  explicit Host(const std::string& bin) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + bin);
  }
  ~Host() {
    ::close(in_);
    ::close(out_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Sends one request and returns its answer line (events are passed over).
  std::string ask(const std::string& cmd, const std::string& args) {
    const std::string id = std::to_string(++next_);
    const std::string line = R"({"id":)" + id + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    const std::string prefix = R"({"id":)" + id + ",";
    for (;;) {
      std::size_t nl;
      while ((nl = buf_.find('\n')) == std::string::npos) {
        char chunk[4096];
        const ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("the host ended");
        buf_.append(chunk, static_cast<std::size_t>(n));
      }
      std::string got = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (got.rfind(prefix, 0) == 0) return got;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_ = 0;
  std::string buf_;
};

struct StartFigures {
  double first_answer_ms = 0;
  double longest_during_build_ms = 0;
  std::size_t answers_during_build = 0;
  std::vector<double> page_ms;  // the first page of 200 photos (during the build, when there is one)
};

constexpr const char* kFirstPage = R"({"filter":{},"cursor":null,"pageSize":200})";
constexpr int kPlainPages = 21;

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Starts the host and asks until the index reports itself built (or 30 min).
StartFigures time_start(const std::string& bin, bool until_built) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  StartFigures f;
  const auto t0 = Clock::now();
  Host host(bin);
  host.ask("settings_get", R"({"key":"ai.models_dir"})");
  f.first_answer_ms = ms(Clock::now() - t0);
  for (int i = 0; !until_built && i < kPlainPages; ++i) {
    const auto t = Clock::now();
    host.ask("query_photos_page", kFirstPage);
    f.page_ms.push_back(ms(Clock::now() - t));
  }
  const auto give_up = Clock::now() + std::chrono::minutes(30);
  while (until_built && Clock::now() < give_up) {
    auto t = Clock::now();
    host.ask("settings_get", R"({"key":"ai.models_dir"})");
    f.longest_during_build_ms = std::max(f.longest_during_build_ms, ms(Clock::now() - t));
    t = Clock::now();
    host.ask("query_photos_page", kFirstPage);
    const double page = ms(Clock::now() - t);
    t = Clock::now();
    const std::string state = host.ask("test_clip_index_state", "{}");
    f.longest_during_build_ms = std::max(f.longest_during_build_ms, ms(Clock::now() - t));
    f.answers_during_build += 2;
    if (state.find(R"("built")") != std::string::npos) break;
    // The page counts when the build ran from before it was asked to after.
    if (state.find(R"("building")") != std::string::npos) f.page_ms.push_back(page);
    // Not started yet, or failed (then it never will be built).
    if (state.find(R"("none")") != std::string::npos && Clock::now() - t0 > std::chrono::seconds(5)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f;
}

void print_start_over_embeddings() {
  const char* env = std::getenv("GD_BENCH_CLIP_VECTORS");
  const std::int64_t n = env && *env ? std::atoll(env) : 100000;
  const std::string bin = glimmerdeck_binary().string();
  if (n <= 0 || !fs::exists(bin)) return;
  FreshHome home;
  ::setenv("GLIMMERDECK_TEST_COMMANDS", "1", 1);
  app::start_logging();
  auto state = app::setup();
  {
    auto conn = state->db->lock();
    db::Transaction tx(*conn);
    conn->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes)\n"
        "SELECT printf('u-%d', i), 1, printf('/photos/IMG_%07d.jpg', i), printf('IMG_%07d.jpg', i), 1 FROM n",
        n);
    tx.commit();
  }
  const StartFigures plain = time_start(bin, false);
  {
    // Unit vectors around 1,000 directions, as a library's embeddings cluster.
    auto conn = state->db->lock();
    db::Transaction tx(*conn);
    std::mt19937 rng(42);
    std::normal_distribution<float> gauss;
    constexpr std::size_t kDim = 512;
    std::vector<float> centres(1000 * kDim);
    for (auto& x : centres) x = gauss(rng);
    auto st = conn->prepare("INSERT INTO clip_embeddings (photo_id, embedding) VALUES (?1, ?2)");
    std::vector<float> v(kDim);
    for (std::int64_t id = 1; id <= n; ++id) {
      const float* c = &centres[static_cast<std::size_t>(id % 1000) * kDim];
      float sum = 0;
      for (std::size_t i = 0; i < kDim; ++i) {
        v[i] = c[i] + 0.3f * gauss(rng);
        sum += v[i] * v[i];
      }
      for (auto& x : v) x /= std::sqrt(sum);
      const auto bytes = ai::encode_embedding(v);
      st.reset();
      st.bind(1, id);
      st.bind_blob(2, bytes.data(), bytes.size());
      st.exec();
    }
    tx.commit();
    conn->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  state.reset();
  const StartFigures with = time_start(bin, true);
  std::cout << "stdio host over " << n << " embeddings: first answer " << with.first_answer_ms
            << " ms after the start (" << plain.first_answer_ms << " ms with none: +"
            << with.first_answer_ms - plain.first_answer_ms << " ms, target < 100), longest of "
            << with.answers_during_build << " answers during the index build " << with.longest_during_build_ms
            << " ms (target < 100)\n"
            << "first page of 200 photos during the build " << median_of(with.page_ms) << " ms (median of "
            << with.page_ms.size() << "), with no build " << median_of(plain.page_ms) << " ms (median of "
            << plain.page_ms.size() << "): " << median_of(with.page_ms) / median_of(plain.page_ms)
            << "x (target at most 1.5x)\n";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    print_start_over_embeddings();
  } catch (const std::exception& e) {
    std::cerr << "start over embeddings: " << e.what() << "\n";
    return 1;
  }
  return glimmerdeck::bench::run_with_ratios(
      argc, argv,
      {{"BM_Setup", "BM_FloorRawSqlite"},
       {"BM_ProcessInvoke", "BM_ProcessSqliteCli"},
       {"BM_ProcessInvokeWarm", "BM_ProcessSqliteCliWarm"}});
}
