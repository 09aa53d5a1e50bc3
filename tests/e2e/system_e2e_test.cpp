// The system-service commands through the real program.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/loopback_http.h"
#include "support/e2e.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;

// The calls run in order against one fresh program, so the activity rows and folder list compared
// here hold only what this test put in.
TEST(SystemE2e, ActivityAndWatchFolders) {
  E2eApp app;
  auto id1 = app.call("activity_record", {{"kind", "sync"}, {"title", "Received a.jpg from desk"}});
  auto id2 = app.call("activity_record", {{"kind", "note"}, {"title", "t"}, {"payload", "p"}});
  // Only the step between the two ids is checked, so the first may be any number.
  EXPECT_EQ(id2.get<std::int64_t>(), id1.get<std::int64_t>() + 1);
  // A null limit counts as no limit given. Both rows return, newest first: the row with payload
  // "p" was recorded second.
  auto list = app.call("activity_list", {{"limit", nullptr}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["payload"], "p");
  EXPECT_TRUE(list[1]["payload"].is_null());
  // The parsed value can't show key order, because nlohmann::json sorts members by name; only the
  // raw reply can. Limit 1 leaves the newest row, so id2 opens the array.
  Reply raw = app.request("activity_list", {{"limit", 1}});
  // Keys in their declared order, as written on the wire.
  EXPECT_NE(raw.raw.find("[{\"id\":" + id2.dump() + ",\"kind\":\"note\",\"title\":\"t\",\"payload\":\"p\","
                         "\"created_at\":\""),
            std::string::npos)
      << raw.raw;

  auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
  const std::string in = (app.home() / "in").string();
  std::filesystem::create_directories(in);
  auto w = app.call("add_watch_folder", {{"libraryId", lib}, {"path", in}});
  // Adding the same folder again gives back the first id and makes no second entry, as the list of
  // one below confirms.
  EXPECT_EQ(app.call("add_watch_folder", {{"libraryId", lib}, {"path", in}}), w);
  EXPECT_EQ(app.call("list_watch_folders"),
            json::parse("[{\"id\":" + w.dump() + ",\"library_id\":" + std::to_string(lib) + ",\"path\":" +
                        json(in).dump() + ",\"enabled\":true,\"last_scan\":null}]"));
  EXPECT_EQ(app.call_err("add_watch_folder", {{"libraryId", 999}, {"path", in}}), "Not found: library 999 not found");
  EXPECT_TRUE(app.call("remove_watch_folder", {{"id", w}}).is_null());
  // An id that matches no folder is not an error; the reply is null, as for a real removal.
  EXPECT_TRUE(app.call("remove_watch_folder", {{"id", 12345}}).is_null());
  EXPECT_EQ(app.call("list_watch_folders"), json::array());
}

TEST(SystemE2e, ThrottleBatteryWallpaperAndLog) {
  E2eApp app;
  // 4000 percent is accepted, while -1 below is refused as the arguments are read, before the
  // command runs.
  EXPECT_TRUE(app.call("perf_set_throttle", {{"maxCpuPct", 4000}, {"pauseOnBattery", false}}).is_null());
  EXPECT_NE(app.call_err("perf_set_throttle", {{"maxCpuPct", -1}, {"pauseOnBattery", true}})
                .find("invalid args `maxCpuPct` for command `perf_set_throttle`"),
            std::string::npos);
  // The answer depends on the machine running the test, so only its type is checked.
  EXPECT_TRUE(app.call("perf_on_battery").is_boolean());
  std::string missing = (app.home() / "no such.jpg").string();
  EXPECT_EQ(app.call_err("set_wallpaper", {{"path", missing}}), "Not found: " + missing);

  EXPECT_EQ(app.call("diagnostics_log_path"), app.log_path().string());
  // Zero lines means an empty text, not the whole log.
  EXPECT_EQ(app.call("diagnostics_log_tail", {{"lines", 0}}), "");
  std::string tail = app.call("diagnostics_log_tail", {{"lines", 400}});
  // Start-up has no tray host here: one warning, and the program goes on.
  EXPECT_NE(tail.find("[warning] tray build failed: Other: shell: no system tray host is available"),
            std::string::npos)
      << tail;
}

TEST(SystemE2e, DiagnosticsReport) {
  // Declared before the app, so it is destroyed after it and can answer for the app's whole life.
  // Both reports get the same body.
  LoopbackHttp server(LoopbackHttp::response(200, "OK", "ticket 7"));
  E2eApp app;
  // This must come before the endpoint is set below.
  std::string not_configured = app.call_err("diagnostics_send_report", {{"description", "x"}});
  EXPECT_EQ(not_configured.rfind("Other: No diagnostics endpoint configured.", 0), 0u) << not_configured;
  app.call("settings_set", {{"key", "diagnostics.endpoint"}, {"value", server.url()}});
  EXPECT_EQ(app.call("diagnostics_send_report", {{"description", "crash on open"}}), "ticket 7");
  auto body = json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["description"], "crash on open");
  // With includeLog left out the log is attached; false, as below, still sends the key but with an
  // empty text.
  EXPECT_NE(body["log_tail"].get<std::string>().find("GlimmerDeck starting"), std::string::npos);
  EXPECT_EQ(app.call("diagnostics_send_report", {{"description", "d"}, {"includeLog", false}}), "ticket 7");
  EXPECT_EQ(json::parse(server.requests().at(1).body)["log_tail"], "");
}

}  // namespace
}  // namespace glimmerdeck::testkit
