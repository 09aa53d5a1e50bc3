// A restore keeps one database for every process: with the host and a
// second long-lived host running, a refused restore and a successful one are
// followed by writes from both hosts and from a third process (`glimmerdeck
// invoke`), each seen by the others and by a fresh start. A restore archive
// whose manifest inflates a thousandfold is refused before it is read, and
// backups and restores killed half-way leave nothing in the data folder
// after the next start but the database and complete copies of it.
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "db/connection.h"
#include "export/zip_writer.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/probes.h"
#include "support/temp_home.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::E2eApp;
using testkit::E2eOptions;
using testkit::status_kib;
using testkit::wait_for;
using testkit::WriterPause;

class RestoreE2e : public ::testing::Test {
 protected:
  RestoreE2e() { opts.home = home.path(); }

  // `glimmerdeck invoke` in the same home: its printed reply.
  std::string invoke(const std::string& cmd, const json& args) {
    const auto r = testkit::run_glimmerdeck({"invoke", cmd, args.dump()}, opts);
    EXPECT_EQ(r.exit_code, 0) << cmd << ": " << r.out << r.err;
    return r.out;
  }
  void set_elsewhere(const std::string& key, const std::string& value) {
    invoke("settings_set", {{"key", key}, {"value", value}});
  }
  json get_elsewhere(const std::string& key) {
    const std::string out = invoke("settings_get", {{"key", key}});
    return out.empty() ? json() : json::parse(out);
  }

  testkit::TempDir home, files;
  E2eOptions opts;
};

TEST_F(RestoreE2e, EveryProcessSeesOneDatabaseAroundRestores) {
  auto host = std::make_unique<E2eApp>(opts);
  host->call("settings_set", {{"key", "t.before"}, {"value", "1"}});
  const auto library = host->call("list_libraries")[0]["id"];
  const fs::path good = files.path() / "good.zip";
  host->call("backup_export_library", {{"libraryId", library}, {"destZip", good}});
  host->call("settings_set", {{"key", "t.after_backup"}, {"value", "1"}});

  // A backup whose database is a SQLite file but no library: unpacked, then refused.
  const fs::path foreign_db = files.path() / "foreign.db";
  {
    db::Connection o(foreign_db);
    o.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  }
  const fs::path bad = files.path() / "bad.zip";
  {
    const std::string manifest = exporting::ZipReader(good).read("manifest.json", 1 << 20);
    exporting::ZipWriter w(bad);
    w.add_bytes("manifest.json", manifest);
    w.add_file("db/glimmerdeck.db", foreign_db);
    w.finish();
  }
  const std::string refused = host->call_err("backup_import_library", {{"backupZip", bad}, {"originalsRoot", files.path()}});
  EXPECT_EQ(refused.rfind("Invalid input: backup database is not a GlimmerDeck library", 0), 0u) << refused;

  // Another process opens and closes the library; both sides keep writing.
  set_elsewhere("t.other1", "a");
  host->call("settings_set", {{"key", "t.host1"}, {"value", "b"}});
  EXPECT_EQ(host->call("settings_get", {{"key", "t.other1"}}), "a");
  EXPECT_EQ(get_elsewhere("t.host1"), "b");

  // A second host stays open through the restore, having read and written
  // before it.
  auto second = std::make_unique<E2eApp>(opts);
  second->call("settings_set", {{"key", "t.second0"}, {"value", "s"}});
  EXPECT_EQ(second->call("settings_get", {{"key", "t.host1"}}), "b");

  // The successful restore: every process now reads the restored data.
  host->call("backup_import_library", {{"backupZip", good}, {"originalsRoot", files.path()}});
  EXPECT_EQ(second->call("settings_get", {{"key", "t.before"}}), "1");
  EXPECT_EQ(second->call("settings_get", {{"key", "t.host1"}}), json());
  second->call("settings_set", {{"key", "t.second1"}, {"value", "f"}});
  EXPECT_EQ(host->call("settings_get", {{"key", "t.second1"}}), "f");
  EXPECT_EQ(get_elsewhere("t.second1"), "f");
  EXPECT_EQ(get_elsewhere("t.before"), "1");
  EXPECT_EQ(get_elsewhere("t.after_backup"), json());
  EXPECT_EQ(get_elsewhere("t.host1"), json());
  set_elsewhere("t.other2", "c");
  host->call("settings_set", {{"key", "t.host2"}, {"value", "d"}});
  EXPECT_EQ(host->call("settings_get", {{"key", "t.other2"}}), "c");
  EXPECT_EQ(host->call("settings_get", {{"key", "t.after_backup"}}), json());
  EXPECT_EQ(get_elsewhere("t.host2"), "d");
  host->call("settings_set", {{"key", "t.host3"}, {"value", "e"}});

  second->call("settings_set", {{"key", "t.second2"}, {"value", "g"}});

  // Nothing acknowledged is lost at the next start.
  EXPECT_EQ(host->close(), 0);
  EXPECT_EQ(second->close(), 0);
  host = std::make_unique<E2eApp>(opts);
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"t.before", "1"}, {"t.other2", "c"}, {"t.host2", "d"}, {"t.host3", "e"}, {"t.second1", "f"},
           {"t.second2", "g"}, {"t.after_backup", json()}, {"t.other1", json()}, {"t.host1", json()},
           {"t.second0", json()}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(host->call("settings_get", {{"key", key}}), value);
  }
}

TEST_F(RestoreE2e, AManifestThatInflatesAThousandfoldIsRefusedBeforeItIsRead) {
  E2eApp host(opts);
  host.call("settings_set", {{"key", "t.kept"}, {"value", "1"}});
  const auto library = host.call("list_libraries")[0]["id"];
  const fs::path good = files.path() / "good.zip";
  host.call("backup_export_library", {{"libraryId", library}, {"destZip", good}});
  // The backup's own database, and a manifest of 1000 MiB of spaces before
  // the real one: valid JSON, about 1 MB packed.
  const fs::path bomb = files.path() / "bomb.zip";
  const char* script = R"(
import sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as z:
    db, manifest = z.read('db/glimmerdeck.db'), z.read('manifest.json')
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    with z.open('manifest.json', 'w', force_zip64=True) as f:
        spaces = b' ' * (1 << 20)
        for _ in range(1000):
            f.write(spaces)
        f.write(manifest)
    z.writestr('db/glimmerdeck.db', db)
)";
  ASSERT_TRUE(platform::run_process({"/usr/bin/python3", "-c", script, good.string(), bomb.string()}).success());
  ASSERT_LT(fs::file_size(bomb), 2u << 20);

  const auto start = std::chrono::steady_clock::now();
  const std::string err =
      host.call_err("backup_import_library", {{"backupZip", bomb}, {"originalsRoot", files.path()}});
  EXPECT_EQ(err.rfind("Invalid input: backup manifest is refused: it declares 1048", 0), 0u) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_LT(status_kib(host.pid(), "VmHWM"), 400u * 1024);
  EXPECT_EQ(host.call("settings_get", {{"key", "t.kept"}}), "1");
}

// Whether the data folder holds one of the writer's temporaries whose name
// starts with "." + `stem`.
bool temporary_of(const fs::path& data, const std::string& stem) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("." + stem, 0) == 0 && file_safety::is_atomic_temp_name(name)) return true;
  }
  return false;
}

TEST_F(RestoreE2e, KilledBackupsAndRestoresLeaveOnlyTheDatabaseAndWholeCopiesAfterTheNextStart) {
  const fs::path good = files.path() / "good.zip";
  fs::path data;
  {
    E2eApp app(opts);
    data = app.data_dir();
    const auto library = app.call("list_libraries")[0]["id"];
    {
      // 96 MiB that does not compress: each copy and unpacking takes long
      // enough to be caught half-way.
      db::Connection conn(app.db_path());
      db::prepare_connection(conn);
      conn.execute(
          "CREATE TABLE filler(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 96) "
          "INSERT INTO filler SELECT randomblob(1048576) FROM n");
    }
    app.call("backup_export_library", {{"libraryId", library}, {"destZip", good}});
  }
  {
    // A backup killed while it copies the database.
    WriterPause pause(files.path(), ".glimmerdeck-backup-snapshot.db.");
    E2eOptions held = opts;
    held.env = pause.env();
    E2eApp app(held);
    const auto library = app.call("list_libraries")[0]["id"];
    app.send("backup_export_library", {{"libraryId", library}, {"destZip", files.path() / "killed.zip"}});
    ASSERT_TRUE(pause.wait_held(std::chrono::seconds(120)));
    EXPECT_TRUE(temporary_of(data, "glimmerdeck-backup-snapshot.db."));
    app.kill();
  }
  // Two restores: one killed while it unpacks the archive's database, one
  // while it keeps a copy of the live one.
  for (const std::string stem : {"glimmerdeck-restore.db.", "glimmerdeck.db.pre-restore-"}) {
    SCOPED_TRACE(stem);
    E2eApp app(opts);
    app.send("backup_import_library", {{"backupZip", good}, {"originalsRoot", files.path()}});
    EXPECT_TRUE(wait_for([&] { return temporary_of(data, stem); }, std::chrono::seconds(60)));
    app.kill();
  }
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    if (!file_safety::is_atomic_temp_name(e.path().filename().native())) continue;
    ++left;
    timeval tv[2];
    ::gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= 3 * 3600;
    tv[1] = tv[0];
    ASSERT_EQ(::utimes(e.path().c_str(), tv), 0) << e.path();
  }
  EXPECT_GE(left, 3u);

  // Every start logs its sweep: wait for this start's line.
  auto sweeps_logged = [&] {
    std::ifstream in(data / "glimmerdeck.log");
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    std::size_t n = 0;
    for (auto at = log.find("stale temporary files"); at != std::string::npos; at = log.find("stale temporary files", at + 1)) ++n;
    return n;
  };
  const std::size_t sweeps_before = sweeps_logged();
  E2eApp app(opts);
  EXPECT_TRUE(wait_for([&] { return sweeps_logged() > sweeps_before; }, std::chrono::seconds(30)));
  for (const auto& e : fs::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    if (e.is_directory()) continue;
    if (name.rfind("glimmerdeck.db.pre-restore-", 0) == 0) {
      db::Connection copy(e.path(), db::Connection::Flags::ReadOnly);
      EXPECT_EQ(copy.query_i64("SELECT COUNT(*) FROM filler"), 96);
      continue;
    }
    EXPECT_TRUE(name == "glimmerdeck.db" || name == "glimmerdeck.db-wal" || name == "glimmerdeck.db-shm" ||
                name.rfind("glimmerdeck.log", 0) == 0)
        << "left in the data folder";
  }
  EXPECT_EQ(app.call("settings_get", {{"key", "nothing"}}), json());
}

}  // namespace
}  // namespace glimmerdeck
