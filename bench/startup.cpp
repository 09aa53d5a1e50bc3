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
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ratio.h"
#include "support/temp_home.h"

#include "core/logging.h"
#include "app/startup.h"
#include "db/connection.h"
#include "db/migrations.h"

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
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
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

}  // namespace

int main(int argc, char** argv) {
  return glimmerdeck::bench::run_with_ratios(
      argc, argv,
      {{"BM_Setup", "BM_FloorRawSqlite"},
       {"BM_ProcessInvoke", "BM_ProcessSqliteCli"},
       {"BM_ProcessInvokeWarm", "BM_ProcessSqliteCliWarm"}});
}
