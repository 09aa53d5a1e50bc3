// The background steps after AppState: their order, the main connection's
// lock around thread starts and the LAN steps, settings read by the exact-"1"
// rule, log lines, and failures that stay silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "app/background.h"
#include "sync/discovery.h"
#include "core/error.h"
#include "core/logging.h"
#include "core/models_dir.h"
#include "lan/router.h"
#include "app_state/settings.h"
#include "support/temp_home.h"

using namespace glimmerdeck;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records each step and whether the main connection was free at that moment.
struct Rig {
  testkit::TempHome home;
  fs::path log = home.root() / "bg.log";
  AppState state;
  std::vector<std::string> steps;
  bool lock_free_everywhere = true;
  app::BackgroundHooks hooks;

  Rig() {
    core::init_logging(log);
    state.db = db::open_database(home.root() / "lib.db");
    // Set once per process by the first start; each rig is a start of its own.
    lan::reset_sync_context_for_tests();
    core::reset_models_dir_for_tests();
  }
  // Whether the main connection's lock is free at this moment: a lock held
  // across a hook shows at once, with no waiting. The try is made from
  // another thread, since the hook may run on the thread that holds it.
  bool db_free() {
    return std::async(std::launch::async, [db = state.db] { return db->try_lock().has_value(); }).get();
  }
  void note(std::string step, bool needs_free = true) {
    if (needs_free && !db_free()) lock_free_everywhere = false;
    steps.push_back(std::move(step));
  }
  void set(std::string_view key, std::string_view value) { app_state::put_setting(*state.db->lock(), key, value); }
  // Every slot filled with a recording stub.
  void fill() {
    hooks.watcher = [](std::stop_token, std::shared_ptr<core::EventSink>, db::DbHandle) {};
    hooks.sync_worker = [this](const db::DbHandle& db, const app::StartThread& start) {
      note("sync housekeeping");
      { auto conn = db->lock(); }
      start("sync worker", [](std::stop_token) {});
    };
    hooks.tray = [this](std::shared_ptr<core::EventSink>) { note("tray"); };
    hooks.ai_queue = [](std::stop_token, db::DbHandle) {};
    hooks.clip_index = [this](const std::shared_ptr<db::ReadPool>&, std::stop_token) { steps.push_back("clip body"); };
    hooks.scene_tags = [this](const fs::path& dir, std::stop_token) { steps.push_back("scene body " + dir.string()); };
    hooks.load_identity = [this](db::Connection&) {
      steps.push_back("identity");
      return app::LanIdentity{"é1234567", "Desk", "PK"};
    };
    hooks.lan_server = [this] {
      note("lan server");
      return std::uint16_t{4711};
    };
    hooks.discovery = [this](const app::DiscoveryInfo& d) {
      note("discovery " + d.instance_name + " " + std::to_string(d.port) + " " + d.device_id + " " + d.device_name +
           " " + d.public_key + (d.hub ? " hub" : " spoke"));
    };
  }
  // The starter records the thread and runs one-shot bodies inline.
  void run() {
    app::start_background_work(state, nullptr, hooks, [this](std::string_view name, app::ThreadBody body) {
      note("start " + std::string(name));
      if (name == "CLIP index" || name == "scene tags") body(std::stop_token{});
    });
  }
};

}  // namespace

TEST(Background, StepsRunInOrderWithTheLockReleasedBeforeThreadsAndLan) {
  Rig rig;
  rig.fill();
  rig.set("ai.models_dir", " /models ");
  rig.set("sync.enabled", "1");
  rig.set("sync.hub_mode", "1");
  rig.run();
  const std::vector<std::string> want = {"start folder watcher",
                                         "sync housekeeping",
                                         "start sync worker",
                                         "tray",
                                         "start AI job queue",
                                         "start CLIP index",
                                         "clip body",
                                         "start scene tags",
                                         "scene body  /models ",
                                         "identity",
                                         "lan server",
                                         "discovery glimmerdeck-é12345 4711 é1234567 Desk PK hub"};
  EXPECT_EQ(rig.steps, want);
  EXPECT_TRUE(rig.lock_free_everywhere);
  EXPECT_EQ(lan::sync_context(), rig.state.db);
  EXPECT_EQ(core::models_dir_global(), fs::path(" /models "));
}

TEST(Background, SyncStartsOnlyOnExactlyOneAndEmptySlotsAreSkipped) {
  struct Case {
    const char* value;
    bool lan;
  };
  for (auto c : {Case{"1", true}, Case{" 1", false}, Case{"true", false}, Case{"0", false}, Case{"", false},
                 Case{nullptr, false}}) {
    Rig rig;
    rig.fill();
    rig.hooks.discovery = nullptr;
    rig.hooks.clip_index = nullptr;
    if (c.value) rig.set("sync.enabled", c.value);
    rig.set("sync.hub_mode", "yes");
    rig.run();
    bool lan = std::find(rig.steps.begin(), rig.steps.end(), "lan server") != rig.steps.end();
    EXPECT_EQ(lan, c.lan) << (c.value ? c.value : "(no row)");
    // No CLIP slot: no thread; no models folder: no scene thread.
    for (const auto& s : rig.steps) {
      EXPECT_EQ(s.find("CLIP"), std::string::npos);
      EXPECT_EQ(s.find("scene"), std::string::npos);
    }
  }
}

TEST(Background, FailuresStaySilentOrGiveOneWarning) {
  Rig rig;
  rig.fill();
  rig.set("ai.models_dir", "/m");
  rig.set("sync.enabled", "1");
  rig.hooks.clip_index = [](const std::shared_ptr<db::ReadPool>&, std::stop_token) { throw AppError::other("no embeddings"); };
  rig.hooks.scene_tags = [](const fs::path&, std::stop_token) { throw AppError::not_found("text encoder"); };
  rig.hooks.lan_server = []() -> std::uint16_t { throw AppError::io("port busy"); };
  rig.run();
  // The LAN server failed: discovery is not reached, nothing is logged about it.
  for (const auto& s : rig.steps) EXPECT_EQ(s.rfind("discovery", 0), std::string::npos);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  const std::string log = read_file(rig.log);
  EXPECT_NE(log.find("[glimmerdeck_lib] [warning] clip: background index build failed: Other: no embeddings"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[glimmerdeck_lib] [warning] scene_tag: build_embeddings failed: Not found: text encoder"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("port busy"), std::string::npos) << log;

  // An identity failure ends the LAN steps before the server.
  Rig second;
  second.fill();
  second.set("sync.enabled", "1");
  second.hooks.load_identity = [](db::Connection&) -> app::LanIdentity { throw AppError::db("locked"); };
  second.run();
  for (const auto& s : second.steps) EXPECT_EQ(s.find("lan"), std::string::npos);
}

TEST(Background, InstanceNameTakesSixCharactersNotBytes) {
  EXPECT_EQ(sync::lan_instance_name("abcdef0123"), "glimmerdeck-abcdef");
  EXPECT_EQ(sync::lan_instance_name("äöüßéè-x"), "glimmerdeck-äöüßéè");
  EXPECT_EQ(sync::lan_instance_name("abc"), "glimmerdeck-abc");
  EXPECT_EQ(sync::lan_instance_name(""), "glimmerdeck-");
}

TEST(Background, DefaultStarterRunsJthreadsThatStopOnRequest) {
  Rig rig;
  std::atomic<bool> stopped{false};
  rig.hooks.ai_queue = [&](std::stop_token stop, db::DbHandle) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopped = true;
  };
  app::start_background_work(rig.state, nullptr, rig.hooks);
  app::stop_background_work();
  EXPECT_TRUE(stopped);
}
