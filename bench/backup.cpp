// The library backup archive on a generated library (GD_BENCH_BACKUP_PHOTOS
// photo rows, 1,000,000 by default), against in the same run:
//   BM_ShellBackupPigz  the sqlite3 shell's .restore of the same database
//                       into a copy with journal and sync off (as our
//                       snapshot), then pigz -6 -p <usable cores> replacing
//                       the copy by its .gz and compressing a file the size
//                       of the manifest, then `sync` of those two .gz files
//                       and their folder: our compression runs on every core
//                       and our archive is fsynced before the export
//                       returns, so this is the peer doing the same work and
//                       syncing only what it keeps (target: ours at most
//                       1.0×); BM_ShellBackupPigzSyncEverything is the form
//                       measured before (a synced .backup copy kept beside
//                       the .gz, `sync -f` of the file system), beside it;
//   BM_ShellBackupGzip  the same with single-threaded gzip -6 (reported
//                       beside the pigz figure, not a target);
//   BM_ShellBackup      the .backup alone, reported beside
//                       BM_ExportLockHeld, the time our export holds the main
//                       connection's lock;
//   BM_InProcessBackupJournalOff  the lock hold's floor: a checkpoint and
//                       one sqlite3_backup step of the whole database into a
//                       scratch file with journal and sync off, in process
//                       (target: the lock held at most 1.2× this floor).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "backup/backup.h"
#include "db/connection.h"
#include "export/zip_writer.h"
#include "platform/process.h"
#include "ratio.h"
#include "support/temp_home.h"
#include "util/cores.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;

namespace {

int photo_count() {
  const char* v = std::getenv("GD_BENCH_BACKUP_PHOTOS");
  const int n = v && *v ? std::atoi(v) : 1000000;
  return n > 0 ? n : 1000000;
}

struct Library {
  gd::testkit::TempDir dir;
  fs::path db_path;
  gd::db::DbHandle db;
  fs::path manifest_copy;
  Library() {
    db_path = dir.path() / "glimmerdeck.db";
    db = gd::db::open_database(db_path);
    auto c = db->lock();
    c->execute("INSERT INTO libraries (id, uuid, name, root_path) VALUES (1, 'l', 'Bench', '/photos')");
    gd::db::Transaction tx(c.get());
    auto st = c->prepare(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, captured_at) "
        "VALUES (?1, 1, ?2, ?3, ?4, ?5, ?6)");
    const int n = photo_count();
    for (int i = 0; i < n; ++i) {
      const std::string name = "IMG_" + std::to_string(i) + ".JPG";
      char sha[65];
      for (int k = 0; k < 64; ++k) sha[k] = "0123456789abcdef"[(i * 2654435761u >> (k % 28)) & 15];
      sha[64] = 0;
      st.bind_all(std::to_string(i), "/photos/2024/" + name, name, 3000000 + i, sha, "2024-05-01 12:00:00");
      st.exec();
      st.reset();
    }
    tx.commit();
    c->execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    std::cout << "database: " << n << " photo rows, " << fs::file_size(db_path) << " bytes\n";
  }
};

Library& library() {
  static Library* lib = new Library();
  return *lib;
}

void run(const std::vector<std::string>& argv) {
  if (!gd::platform::run_process(argv).success()) throw std::runtime_error(argv[0] + " failed");
}

void BM_ExportBackup(benchmark::State& state) {
  Library& lib = library();
  const fs::path out = lib.dir.path() / "out.zip";
  for (auto _ : state) gd::backup::export_backup(*lib.db, lib.db_path, 1, out.string());
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
  lib.manifest_copy = lib.dir.path() / "manifest.json";
  std::ofstream(lib.manifest_copy, std::ios::binary) << gd::exporting::ZipReader(out).read("manifest.json", 1ull << 32);
}

void BM_ExportLockHeld(benchmark::State& state) {
  Library& lib = library();
  const fs::path out = lib.dir.path() / "out2.zip";
  for (auto _ : state) {
    std::chrono::nanoseconds held{};
    gd::backup::export_backup(*lib.db, lib.db_path, 1, out.string(), &held);
    state.SetIterationTime(std::chrono::duration<double>(held).count());
  }
}

void BM_ShellBackup(benchmark::State& state) {
  Library& lib = library();
  const fs::path copy = lib.dir.path() / "copy.db";
  for (auto _ : state) {
    fs::remove(copy);
    run({"sqlite3", lib.db_path.string(), ".backup '" + copy.string() + "'"});
  }
}

// The shell peer with `compressor` (gzip or pigz arguments before the file):
// the sqlite3 shell restores the database into a fresh copy on a connection
// that keeps no journal and never syncs (as our snapshot), the compressor
// replaces the copy with its .gz and writes the manifest's, and only what the
// peer keeps is made durable: `sync` of the two .gz files and their folder.
// With `sync_everything`, the form measured before: the shell's .backup
// (which syncs its copy), the uncompressed copy kept beside the .gz, and
// `sync -f` of the whole file system.
void shell_backup_compressed(benchmark::State& state, const std::vector<std::string>& compressor,
                             bool sync_everything) {
  Library& lib = library();
  const fs::path copy = lib.dir.path() / "copy.db";
  if (lib.manifest_copy.empty()) {
    state.SkipWithError("run BM_ExportBackup first");
    return;
  }
  auto compress = [&](const fs::path& file, bool keep) {
    std::vector<std::string> argv = compressor;
    if (keep) argv.push_back("-k");
    argv.push_back("-f");
    argv.push_back(file.string());
    run(argv);
  };
  for (auto _ : state) {
    for (const char* suffix : {"", "-journal", ".gz"}) fs::remove(copy.string() + suffix);
    if (sync_everything) {
      run({"sqlite3", lib.db_path.string(), ".backup '" + copy.string() + "'"});
      compress(copy, true);
      compress(lib.manifest_copy, true);
      run({"sync", "-f", lib.dir.path().string()});
    } else {
      run({"sqlite3", "-cmd", "PRAGMA journal_mode = OFF", "-cmd", "PRAGMA synchronous = OFF", copy.string(),
           ".restore '" + lib.db_path.string() + "'"});
      compress(copy, false);
      compress(lib.manifest_copy, true);
      run({"sync", copy.string() + ".gz", lib.manifest_copy.string() + ".gz", lib.dir.path().string()});
    }
  }
}

void BM_ShellBackupGzip(benchmark::State& state) { shell_backup_compressed(state, {"gzip", "-6"}, false); }

void BM_ShellBackupPigz(benchmark::State& state) {
  shell_backup_compressed(state, {"pigz", "-6", "-p", std::to_string(gd::util::usable_cores())}, false);
  state.counters["threads"] = gd::util::usable_cores();
}

void BM_ShellBackupPigzSyncEverything(benchmark::State& state) {
  shell_backup_compressed(state, {"pigz", "-6", "-p", std::to_string(gd::util::usable_cores())}, true);
}

// What the lock hold cannot go below: a TRUNCATE checkpoint and a whole
// database copied by the sqlite3 C API on a connection of its own into a
// scratch file that keeps no journal and never syncs, as our snapshot does.
void BM_InProcessBackupJournalOff(benchmark::State& state) {
  Library& lib = library();
  const fs::path scratch = lib.dir.path() / "scratch.db";
  sqlite3* src = nullptr;
  if (sqlite3_open(lib.db_path.c_str(), &src) != SQLITE_OK) {
    state.SkipWithError("open failed");
    sqlite3_close(src);
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-journal"}) fs::remove(scratch.string() + suffix);
    sqlite3* dst = nullptr;
    sqlite3_open(scratch.c_str(), &dst);
    sqlite3_exec(dst, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(src, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    const int step = b ? sqlite3_backup_step(b, -1) : SQLITE_ERROR;
    if (b) sqlite3_backup_finish(b);
    state.PauseTiming();
    if (step != SQLITE_DONE) state.SkipWithError("backup failed");
    sqlite3_close(dst);
    state.ResumeTiming();
  }
  sqlite3_close(src);
  fs::remove(scratch);
}

}  // namespace

BENCHMARK(BM_ExportBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ShellBackupGzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ShellBackupPigz)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ShellBackupPigzSyncEverything)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExportLockHeld)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ShellBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InProcessBackupJournalOff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  return gd::bench::run_with_ratios(argc, argv,
                                    {{"BM_ExportBackup", "BM_ShellBackupPigz"},
                                     {"BM_ExportBackup", "BM_ShellBackupGzip"},
                                     {"BM_ExportBackup", "BM_ShellBackupPigzSyncEverything"},
                                     {"BM_ExportLockHeld", "BM_InProcessBackupJournalOff"},
                                     {"BM_ExportLockHeld", "BM_ShellBackup"}});
}
