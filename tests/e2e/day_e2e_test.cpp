// A person's day through the real program: a nested folder of phone files
// (a HEIC, a JPEG the user turned, a portrait video) imported and exported at
// a small size, every file written, the video as itself; then a watch folder
// added while running imports a file dropped into it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/connection.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/probes.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

imaging::Image grey(std::uint32_t w, std::uint32_t h) {
  return imaging::Image{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3, 128)};
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DayE2e, ANestedFolderIsImportedExportedWholeAndAWatchFolderWorksWithNoRestart) {
  TempDir media, out, inbox;
  const fs::path june = media.path() / "2024" / "06";
  const fs::path july = media.path() / "2024" / "07";
  fs::create_directories(june);
  fs::create_directories(july);
  imaging::write_jpeg_file(june / "turned.jpg", grey(400, 300), 90);
  imaging::write_jpeg_file(media.path() / "source.jpg", grey(400, 300), 90);
  // The HEVC encoder runs in a child process: it is not ours to leak-check.
  if (!platform::run_process({"vips", "copy", (media.path() / "source.jpg").string(), (june / "phone.heic").string()})
           .success()) {
    GD_SKIP_UNLESS_CI() << "no HEIF encoder";
  }
  fs::remove(media.path() / "source.jpg");
  // A phone's portrait video: stored landscape, shown a quarter turn round.
  const fs::path video = july / "portrait.mp4";
  if (!platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=10", "-frames:v",
                              "5", "-pix_fmt", "yuv420p", video.string()})
           .success() ||
      !platform::run_quietly_ok({"exiftool", "-q", "-overwrite_original", "-Rotation=90", video.string()})) {
    GD_SKIP_UNLESS_CI() << "ffmpeg or exiftool cannot make the video here";
  }
  const std::string video_bytes = bytes_of(video);

  E2eApp app;
  const auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
  ASSERT_EQ(app.call("import_folder", {{"libraryId", lib}, {"path", media.path().string()}}), 3);
  db::Connection conn(app.db_path());
  conn.execute_batch("PRAGMA busy_timeout = 5000");
  auto id_of = [&](const char* name) { return conn.query_i64("SELECT id FROM photos WHERE filename = ?1", name); };
  const std::int64_t turned = id_of("turned.jpg"), phone = id_of("phone.heic"), clip = id_of("portrait.mp4");

  // The video's size is the one it is shown at, and a row left without one is filled.
  auto size_of = [&](std::int64_t id) {
    const json p = app.call("get_photo", {{"id", id}});
    return std::pair{p["width"], p["height"]};
  };
  EXPECT_EQ(size_of(clip), std::pair(json(360), json(640)));
  conn.execute("UPDATE photos SET width = NULL, height = NULL WHERE id = ?1", clip);
  EXPECT_EQ(app.call("backfill_video_dimensions"), 1);
  EXPECT_EQ(size_of(clip), std::pair(json(360), json(640)));

  // The user turns the JPEG; the whole selection goes out at 320 pixels.
  app.call("rotate_photos", {{"photoIds", {turned}}, {"deltaDegrees", 90}});
  const fs::path dest = out.path() / "day";
  app.call("export_photos", {{"photoIds", {turned, phone, clip}},
                             {"destDir", dest.string()},
                             {"spec", {{"max_dim", 320}, {"format", "jpeg"}}},
                             {"asZip", false}});
  const auto turned_out = imaging::read_image_header(dest / "turned.jpg");
  EXPECT_EQ(std::pair(turned_out.width, turned_out.height), std::pair(240u, 320u));
  const auto phone_out = imaging::read_image_header(dest / "phone.jpg");
  EXPECT_EQ(std::max(phone_out.width, phone_out.height), 320u);
  EXPECT_EQ(bytes_of(dest / "portrait.mp4"), video_bytes);

  // A watch folder added while running: a file dropped in is imported
  // within 10 s, with no restart.
  app.call("add_watch_folder", {{"libraryId", lib}, {"path", inbox.path().string()}});
  imaging::write_jpeg_file(inbox.path() / "dropped.jpg", grey(64, 48), 90);
  EXPECT_TRUE(wait_for([&] { return conn.query_i64("SELECT COUNT(*) FROM photos WHERE filename = 'dropped.jpg'") == 1; },
                       10s));
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
