// A paired phone searching through the real LAN router: with a models folder
// set, before start-up or while running, it is answered by the image side, nearest first; with
// none it is answered from file names; a locked photo is never answered.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "imaging/encode.h"
#include "platform/process.h"
#include "support/clip_models.h"
#include "support/e2e.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Shade {
  const char* file;
  std::uint8_t r, g, b;
  const char* captured_at;
  bool locked;
};

// Seen by the fixture encoders, "ocean" points where plain blue does and
// "beach" where plain red does. Navy is the nearest to "ocean" and the newest
// photo, so it would lead both answers if a locked photo slipped through.
constexpr Shade kShades[] = {
    {"img_1.png", 255, 160, 0, "2024-01-01T10:00:00", false},  // orange
    {"img_2.png", 128, 0, 200, "2024-01-02T10:00:00", false},  // purple
    {"img_3.png", 0, 128, 128, "2024-01-03T10:00:00", false},  // teal
    {"img_4.png", 0, 0, 200, "2024-01-04T10:00:00", true},     // navy, locked
};

void write_solid(const fs::path& file, const Shade& s) {
  // Large enough to fill the image encoder's square, so no letterbox grey mixes in.
  imaging::Image img{256, 256, 3, {}};
  img.pixels.resize(img.stride() * img.height);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = s.r;
    img.pixels[i + 1] = s.g;
    img.pixels[i + 2] = s.b;
  }
  imaging::write_image_file(file, img);
}

// Pairs a scripted phone and asks the queries; one list of file names per query.
std::vector<json> phone_search(E2eApp& app, std::int64_t share_photo, const std::vector<std::string>& queries) {
  app.call("sync_enable", {{"enabled", true}});
  const auto share = app.call("create_share", {{"photoIds", {share_photo}}});
  const std::string base = "http://127.0.0.1:" + std::to_string(share["port"].get<int>());
  const json offer = app.call("sync_create_pairing");
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(GD_SOURCE_DIR) + "/tests/e2e/scripts/search_phone.py", base,
                                   offer["qr_payload"].get<std::string>()};
  argv.insert(argv.end(), queries.begin(), queries.end());
  platform::ProcessOptions opts;
  opts.stdout_mode = platform::ChildOutput::Capture;
  opts.stderr_mode = platform::ChildOutput::Capture;
  opts.timeout = std::chrono::seconds(120);
  const auto r = platform::run_process(argv, opts);
  EXPECT_TRUE(r.success()) << r.stdout_text << r.stderr_text;
  std::vector<json> out;
  std::istringstream lines(r.stdout_text);
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

TEST(LanSearchE2e, PhoneSearchUsesTheImageSideAndFallsBackToFileNames) {
  if (!platform::run_quietly_ok({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"})) {
    GD_SKIP_UNLESS_CI() << "python3-cryptography is not installed";
  }
  TempDir home;
  const fs::path models = home.path() / "models";
  testkit::install_clip_models(models);
  std::int64_t first = 0;

  // First run: the models folder is chosen and every photo is embedded.
  {
    E2eApp app({.home = home.path()});
    app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});
    const auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
    db::Connection c(app.db_path());
    c.execute_batch("PRAGMA busy_timeout = 5000");
    for (const auto& s : kShades) {
      const fs::path file = home.path() / s.file;
      write_solid(file, s);
      c.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes, captured_at, locked) "
                "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6)",
                std::string(s.file), lib, file.string(), std::string(s.file), std::string(s.captured_at),
                s.locked ? 1 : 0);
      if (!first) first = c.last_insert_rowid();
    }
    EXPECT_EQ(app.call("ai_reindex_clip"), 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    json stats;
    while (std::chrono::steady_clock::now() < deadline) {
      stats = app.call("ai_queue_stats");
      if (stats["pending"] == 0 && stats["running"] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(stats["failed"], 0) << stats.dump();
    // The locked photo is in the index too: only the search leaves it out.
    ASSERT_EQ(c.query_i64("SELECT COUNT(*) FROM clip_embeddings"), 4);
    // The folder was chosen while running: the phone's search uses it with no restart.
    const auto live = phone_search(app, first, {"--until-found", "ocean"});
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0], json({"img_2.png", "img_3.png", "img_1.png"}));
    app.close();
  }

  // Second run: the folder was set at start-up and the index is loaded from
  // the stored vectors. No file name holds "ocean" or "beach".
  {
    E2eApp app({.home = home.path()});
    const auto found = phone_search(app, first, {"--until-found", "ocean", "beach"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], json({"img_2.png", "img_3.png", "img_1.png"}));
    EXPECT_EQ(found[1], json({"img_1.png", "img_2.png", "img_3.png"}));
    app.call("settings_set", {{"key", "ai.models_dir"}, {"value", ""}});
    app.close();
  }

  // Third run: no models folder at start-up, so file names answer, newest
  // capture first.
  {
    E2eApp app({.home = home.path()});
    const auto found = phone_search(app, first, {"ocean", "img"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], json::array());
    EXPECT_EQ(found[1], json({"img_3.png", "img_2.png", "img_1.png"}));
  }
}

}  // namespace
}  // namespace glimmerdeck::testkit
