// Several processes on one library: a running host, an importer, invoke runs
// and simultaneous first starts all share the database without a lost write.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vips/vips8>

#include "db/connection.h"
#include "imaging/decode.h"
#include "support/e2e.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Enough files that the import writes in many chunks while the others write.
constexpr int kImportFiles = 2000;
constexpr int kInvokes = 20;

// Every writer gets through: the busy handler polls in short steps, so a
// waiter catches the gaps between the importer's transactions (SQLite's own
// handler backed off to 100 ms sleeps and let writes run past the 5 s
// time-out on a loaded machine). Runs alone (RUN_SERIAL): it is a test of
// waiting, and other suites' load only stretches it.
TEST(ConcurrencyE2e, HostImporterAndInvokesAllWrite) {
  TempDir home;
  TempDir media;
  imaging::init_vips();
  const fs::path first = media.path() / "p0.png";
  (vips::VImage::black(4, 4, vips::VImage::option()->set("bands", 3)) + 60).cast(VIPS_FORMAT_UCHAR).write_to_file(first.c_str());
  for (int i = 1; i < kImportFiles; ++i) fs::copy_file(first, media.path() / ("p" + std::to_string(i) + ".png"));

  E2eApp host(E2eOptions{.home = home.path()});
  host.call("settings_get", {{"key", "ready"}});  // set-up has finished
  E2eApp importer(E2eOptions{.home = home.path()});
  const auto import_id = importer.send("import_folder", {{"libraryId", 1}, {"path", media.path().string()}});

  std::atomic<bool> stop{false};
  std::vector<std::string> host_errors;
  int host_writes = 0;
  std::thread writer([&] {
    while (!stop) {
      const auto t0 = std::chrono::steady_clock::now();
      Reply r = host.request("settings_set", {{"key", "host." + std::to_string(host_writes)}, {"value", "v"}}, 60s);
      if (!r.ok) host_errors.push_back(r.error_text() + " after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()) + " ms");
      ++host_writes;
      std::this_thread::sleep_for(3ms);
    }
  });
  std::vector<RunResult> invokes(kInvokes);
  std::vector<std::thread> runners;
  for (int i = 0; i < kInvokes; ++i) {
    runners.emplace_back([&, i] {
      const json args = {{"key", "invoke." + std::to_string(i)}, {"value", std::to_string(i)}};
      invokes[i] = run_glimmerdeck({"invoke", "settings_set", args.dump()}, E2eOptions{.home = home.path()});
    });
  }
  for (auto& t : runners) t.join();
  Reply imported = importer.wait_reply(import_id, 300s);
  stop = true;
  writer.join();

  EXPECT_TRUE(imported.ok) << imported.raw;
  EXPECT_EQ(imported.value, kImportFiles);
  EXPECT_TRUE(host_errors.empty()) << host_errors.front();
  EXPECT_GT(host_writes, 0);
  for (int i = 0; i < kInvokes; ++i) EXPECT_EQ(invokes[i].exit_code, 0) << invokes[i].out << invokes[i].err;
  for (int i = 0; i < kInvokes; ++i) EXPECT_EQ(host.call("settings_get", {{"key", "invoke." + std::to_string(i)}}), std::to_string(i));
  for (int i = 0; i < host_writes; ++i) EXPECT_EQ(host.call("settings_get", {{"key", "host." + std::to_string(i)}}), "v") << i;
  EXPECT_EQ(importer.close(), 0);
  EXPECT_EQ(host.close(), 0);
}

TEST(ConcurrencyE2e, SimultaneousFirstStartsMakeOneSchemaAndOneLibrary) {
  TempDir home;
  std::vector<RunResult> runs(8);
  std::vector<std::thread> starters;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    starters.emplace_back([&, i] {
      runs[i] = run_glimmerdeck({"invoke", "list_libraries"}, E2eOptions{.home = home.path()});
    });
  }
  for (auto& t : starters) t.join();
  for (const auto& r : runs) EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  const fs::path db_path = home.path() / ".local/share/com.quorvale.glimmerdeck/glimmerdeck.db";
  db::Connection conn(db_path);
  EXPECT_EQ(conn.query_i64("SELECT MAX(version) FROM schema_version"), 19);
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM schema_version"), 19);
  EXPECT_EQ(conn.query_i64("SELECT COUNT(*) FROM libraries"), 1);
  EXPECT_EQ(conn.query_opt_text("PRAGMA integrity_check"), "ok");
}

// A data folder on a full file system: start-up names the cause. The small
// file system is mounted in a mount namespace of the test's own, inside a
// user namespace where the caller is root, so no real root is needed.
TEST(StartupE2e, FullDiskIsNamedAsSuch) {
  const std::string script =
      "d=\"$XDG_DATA_HOME\"; mkdir -p \"$d\" && mount -t tmpfs -o size=1m tmpfs \"$d\" || exit 77; "
      "mkdir -p \"$d/com.quorvale.glimmerdeck\"; : > \"$d/com.quorvale.glimmerdeck/glimmerdeck.log\"; "
      "dd if=/dev/zero of=\"$d/fill\" bs=1k count=2000 2>/dev/null; "
      "exec \"$0\" invoke list_libraries";
  E2eOptions opts;
  opts.binary = "/usr/bin/unshare";
  opts.args = {"--user", "--map-root-user", "--mount", "sh", "-c", script, GD_BINARY_PATH};
  if (!fs::exists(opts.binary)) {
    GD_SKIP_UNLESS_CI() << "no unshare";
  }
  const RunResult r = run_glimmerdeck(opts.args, opts);
  if (r.exit_code == 77) {
    GD_SKIP_UNLESS_CI() << "the test made a user namespace but could not mount a small file system in it: " << r.err;
  }
  if (r.err.find("unshare:") != std::string::npos) {
    GD_SKIP_UNLESS_CI() << user_namespace_refusal(r.err);
  }
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("database or disk is full"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("disk I/O error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace glimmerdeck::testkit
