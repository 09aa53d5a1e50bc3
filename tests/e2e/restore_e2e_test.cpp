// A restore keeps one database for every process: with the host running, a
// refused restore and a successful one are followed by writes from the host
// and from a second process (`glimmerdeck invoke`), each seen by the other
// and by a fresh start.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/connection.h"
#include "export/zip_writer.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::E2eApp;
using testkit::E2eOptions;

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

  // The successful restore: every process now reads the restored data.
  host->call("backup_import_library", {{"backupZip", good}, {"originalsRoot", files.path()}});
  EXPECT_EQ(get_elsewhere("t.before"), "1");
  EXPECT_EQ(get_elsewhere("t.after_backup"), json());
  EXPECT_EQ(get_elsewhere("t.host1"), json());
  set_elsewhere("t.other2", "c");
  host->call("settings_set", {{"key", "t.host2"}, {"value", "d"}});
  EXPECT_EQ(host->call("settings_get", {{"key", "t.other2"}}), "c");
  EXPECT_EQ(host->call("settings_get", {{"key", "t.after_backup"}}), json());
  EXPECT_EQ(get_elsewhere("t.host2"), "d");
  host->call("settings_set", {{"key", "t.host3"}, {"value", "e"}});

  // Nothing acknowledged is lost at the next start.
  EXPECT_EQ(host->close(), 0);
  host = std::make_unique<E2eApp>(opts);
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"t.before", "1"}, {"t.other2", "c"}, {"t.host2", "d"}, {"t.host3", "e"}, {"t.after_backup", json()},
           {"t.other1", json()}, {"t.host1", json()}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(host->call("settings_get", {{"key", key}}), value);
  }
}

}  // namespace
}  // namespace glimmerdeck
