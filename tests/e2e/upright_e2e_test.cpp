// A phone portrait (stored sideways, EXIF orientation 6) through the real
// program: what it prints, animates and analyses stands the way its
// thumbnail shows it, and boxes found before that are repaired once.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "imaging/decode.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/oriented_photo.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSha = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

std::string output_of(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Capture;
  auto r = platform::run_process(argv, o);
  EXPECT_TRUE(r.success()) << argv[0] << ": " << r.stderr_text;
  return r.stdout_text;
}

std::int64_t add_photo(db::Connection& c, std::int64_t library, const fs::path& file) {
  c.execute(
      "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
      "portrait-" + file.stem().string(), library, file.string(), file.filename().string(), kSha);
  return c.last_insert_rowid();
}

std::string text_of(db::Connection& c, const std::string& sql) { return c.query_opt_text(sql).value_or(""); }

void wait_for_jobs(db::Connection& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (c.query_i64("SELECT COUNT(*) FROM ai_jobs WHERE status IN ('pending', 'running')") > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The single image of a one-photo print, read back with pdfimages.
imaging::Image printed_image(E2eApp& app, const fs::path& dir, const fs::path& photo, const std::string& name) {
  const fs::path pdf = dir / (name + ".pdf");
  const json req = {{"kind", "single"}, {"photo_paths", json::array({photo.string()})}, {"size", "4x6"},
                    {"title", "Portrait \u2014 upright"}, {"border_mm", 0}};
  EXPECT_EQ(app.call("print_to_pdf", {{"req", req}, {"dst", pdf}}), pdf.string());
  output_of({"pdfimages", "-png", pdf.string(), (dir / name).string()});
  return imaging::decode_file(dir / (name + "-000.png"));
}

TEST(UprightE2e, PrintGifAndFacesSeeThePortraitAsItsThumbnailDoes) {
  E2eApp app;
  TempDir dir;
  const fs::path photo = write_sideways_portrait(dir.path() / "portrait.jpg");
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  fs::copy_file(GD_FIXTURE_MODELS_DIR "/det_colour.onnx", models / "retinaface.onnx");
  fs::copy_file(GD_FIXTURE_MODELS_DIR "/emb_mean.onnx", models / "arcface.onnx");
  app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});
  const auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
  db::Connection c(app.db_path());
  c.execute_batch("PRAGMA busy_timeout = 5000");
  const std::int64_t id = add_photo(c, lib, photo);

  // The upright thumbnail is the reference: portrait, red in the top-left quarter.
  const imaging::Image thumb =
      imaging::decode_file(app.call("get_thumbnail", {{"photoId", id}, {"sizeKey", "lg"}}).get<std::string>());
  ASSERT_LT(thumb.width, thumb.height);
  ASSERT_TRUE(red_at(thumb, 0.25f, 0.25f));
  ASSERT_FALSE(red_at(thumb, 0.75f, 0.25f));

  const imaging::Image printed = printed_image(app, dir.path(), photo, "print");
  EXPECT_LT(printed.width, printed.height);
  EXPECT_TRUE(red_at(printed, 0.25f, 0.25f));
  EXPECT_FALSE(red_at(printed, 0.75f, 0.25f));
  EXPECT_FALSE(red_at(printed, 0.25f, 0.75f));
  // The title as typed, although the pages stay WinAnsi.
  EXPECT_NE(output_of({"pdfinfo", (dir.path() / "print.pdf").string()}).find("Portrait \u2014 upright"),
            std::string::npos);

  const fs::path gif = dir.path() / "burst.gif";
  app.call("burst_to_gif", {{"photoPaths", json::array({photo.string()})}, {"dst", gif}, {"fps", 4}, {"maxDim", 64}});
  const imaging::Image frame = imaging::decode_file(gif);
  EXPECT_EQ(frame.width, 48u);
  EXPECT_EQ(frame.height, 64u);
  EXPECT_TRUE(red_at(frame, 0.25f, 0.25f));
  EXPECT_FALSE(red_at(frame, 0.75f, 0.25f));

  // A reel frame past the fade-in: the portrait stands between black bands.
  const fs::path reel = dir.path() / "reel.mp4";
  const json opts = {{"photo_paths", json::array({photo.string()})}, {"output_path", reel.string()},
                     {"theme", "gentle"}, {"max_dim", 320}};
  app.call("render_memory_reel", {{"opts", opts}}, std::chrono::seconds(120));
  const fs::path still = dir.path() / "reel.png";
  output_of({"ffmpeg", "-v", "error", "-ss", "2", "-i", reel.string(), "-frames:v", "1", still.string()});
  const imaging::Image shown = imaging::decode_file(still);
  ASSERT_EQ(shown.width, 320u);
  EXPECT_TRUE(red_at(shown, (92.0f + 0.25f * 135.0f) / 320.0f, 0.25f));   // 135 × 180 at x 92
  EXPECT_FALSE(red_at(shown, (92.0f + 0.75f * 135.0f) / 320.0f, 0.25f));
  EXPECT_LT(shown.row(90)[3 * 80 + 1], 30);  // the band left of the picture

  // The fixture detector answers where the red is, so the stored box says
  // which frame the detector saw.
  app.call("ai_enqueue_kind", {{"kinds", json::array({"faces"})}, {"photoIds", json::array({id})}});
  wait_for_jobs(c);
  ASSERT_EQ(c.query_i64("SELECT COUNT(*) FROM faces WHERE photo_id = " + std::to_string(id)), 1);
  const json box = json::parse(text_of(c, "SELECT bbox FROM faces WHERE photo_id = " + std::to_string(id)));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(box[i].get<double>(), kUprightRedBox[i], 0.02) << box.dump();
  const std::int64_t face = c.query_i64("SELECT id FROM faces WHERE photo_id = " + std::to_string(id));

  // The crop, from the "lg" thumbnail, shows the face in its middle.
  imaging::Image crop =
      imaging::decode_file(app.call("ai_face_crop", {{"faceId", face}, {"size", 48}}).get<std::string>());
  EXPECT_TRUE(red_at(crop, 0.5f, 0.5f));
  EXPECT_FALSE(red_at(crop, 0.05f, 0.05f));

  // Turned by the user, the photo prints turned, and its crops (the
  // thumbnail now being turned too) still show the face.
  app.call("rotate_photos", {{"photoIds", json::array({id})}, {"deltaDegrees", 90}});
  const imaging::Image turned = printed_image(app, dir.path(), photo, "turned");
  EXPECT_GT(turned.width, turned.height);
  EXPECT_TRUE(red_at(turned, 0.75f, 0.25f));
  app.call("get_thumbnail", {{"photoId", id}, {"sizeKey", "lg"}});
  crop = imaging::decode_file(app.call("ai_face_crop", {{"faceId", face}, {"size", 40}}).get<std::string>());
  EXPECT_TRUE(red_at(crop, 0.5f, 0.5f));
  EXPECT_FALSE(red_at(crop, 0.05f, 0.05f));
  EXPECT_EQ(app.close(), 0);
}

TEST(UprightE2e, BoxesFromSidewaysPixelsAreRequeuedOnceAfterTheUpgrade) {
  TempDir home;
  TempDir dir;
  const fs::path photo = write_sideways_portrait(dir.path() / "old.jpg");
  std::int64_t id = 0;
  {
    E2eApp app(E2eOptions{.home = home.path()});
    const auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
    db::Connection c(app.db_path());
    c.execute_batch("PRAGMA busy_timeout = 5000");
    // The worker's one-time step of this first start is over before the
    // old rows go in (a fresh library has nothing to repair).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text_of(c, "SELECT MAX(value) FROM settings WHERE key = 'ai.boxes_upright'") != "1" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    id = add_photo(c, lib, photo);
    // A library from before the upgrade: a named face and a detection found
    // on the sideways pixels (the red square's box as stored), no pass made.
    c.execute("INSERT INTO persons (uuid, name) VALUES ('p-ann', 'Ann')");
    const std::int64_t person = c.last_insert_rowid();
    c.execute("INSERT INTO faces (photo_id, bbox, confidence, person_id, verified) VALUES (?1, ?2, 0.9, ?3, 1)", id,
              "[0.125,0.625,0.25,0.25]", person);
    c.execute("INSERT INTO detections (photo_id, label, bbox, confidence) VALUES (?1, 'cup', ?2, 0.8)", id,
              "[0.125,0.625,0.25,0.25]");
    EXPECT_EQ(app.close(), 0);
    c.execute("DELETE FROM settings WHERE key = 'ai.boxes_upright'");
  }
  const std::string jobs = "SELECT COUNT(*) FROM ai_jobs WHERE photo_id = " + std::to_string(id);
  for (int start = 0; start < 2; ++start) {
    E2eApp app(E2eOptions{.home = home.path()});
    db::Connection c(app.db_path());
    c.execute_batch("PRAGMA busy_timeout = 5000");
    // The worker runs its start step before any job: once a job queued now
    // is finished, that step is over.
    app.call("ai_enqueue_kind", {{"kinds", json::array({"quality"})}, {"photoIds", json::array({id})}});
    wait_for_jobs(c);
    EXPECT_EQ(c.query_i64(jobs + " AND kind = 'faces'"), 1) << "start " << start;
    EXPECT_EQ(c.query_i64(jobs + " AND kind = 'objects'"), 1) << "start " << start;
    EXPECT_EQ(c.query_i64(jobs + " AND kind = 'ocr'"), 0) << "start " << start;
    EXPECT_EQ(text_of(c, "SELECT value FROM settings WHERE key = 'ai.boxes_upright'"), "1");
    // Turned once into the upright frame (no models: the old rows stay).
    EXPECT_EQ(text_of(c, "SELECT bbox FROM detections WHERE photo_id = " + std::to_string(id)),
              "[0.125,0.125,0.25,0.25]");
    EXPECT_EQ(app.close(), 0);
  }
}

}  // namespace
}  // namespace glimmerdeck::testkit
