// The image tools through the real program: request forms, the models folder
// setting, and results written beside the untouched originals.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "imaging/decode.h"
#include "imaging/encode.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(HealE2e, RequestFormsModelsFolderAndResults) {
  E2eApp app;
  TempDir dir;
  imaging::Image img{20, 10, 3, {}};
  img.pixels.assign(img.stride() * img.height, 40);
  const fs::path src = dir.path() / "in.png";
  imaging::write_image_file(src, img);
  const std::string dst = (dir.path() / "out.png").string();

  EXPECT_EQ(app.call_err("ai_style_transfer", {{"req", {src.string(), dst, "invert"}}}), "Other: models dir not set");
  fs::path models = dir.path() / "models";
  fs::create_directories(models);
  fs::copy_file(GD_FIXTURE_MODELS_DIR "/style_invert.onnx", models / "style_invert.onnx");
  fs::copy_file(GD_FIXTURE_MODELS_DIR "/deblur_identity.onnx", models / "deblur.onnx");
  app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});

  // The array form, in key order.
  EXPECT_EQ(app.call("ai_style_transfer", {{"req", {src.string(), dst, "invert"}}}), nullptr);
  imaging::Image out = imaging::decode_file(dst);
  EXPECT_EQ(out.width, 20u);
  EXPECT_EQ(out.row(5)[3], 215);
  // The object form ignores extra keys. The deblur model is the identity:
  // the result is the photo, each quadrant in its place and its colour
  // (only the seams blur on the way through the model's 512 × 512 copy).
  const std::uint32_t w = 40, h = 20;
  imaging::Image quads{w, h, 3, {}};
  quads.pixels.resize(quads.stride() * h);
  const std::uint8_t colours[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) quads.row(y)[x * 3 + c] = colours[(y >= h / 2) * 2 + (x >= w / 2)][c];
  const fs::path blurred = dir.path() / "quads.png";
  imaging::write_image_file(blurred, quads);
  const std::string sharp = (dir.path() / "sharp.png").string();
  EXPECT_EQ(app.call("ai_unblur", {{"req", {{"src", blurred.string()}, {"dst", sharp}, {"note", 1}}}}), nullptr);
  const imaging::Image restored = imaging::decode_file(sharp);
  ASSERT_EQ(restored.width, w);
  ASSERT_EQ(restored.height, h);
  ASSERT_EQ(restored.channels, 3u);
  int far_off = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if ((x + 3 > w / 2 && x < w / 2 + 3) || (y + 3 > h / 2 && y < h / 2 + 3)) continue;  // a seam
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(restored.row(y)[x * 3 + c]) - int(quads.row(y)[x * 3 + c])) > 2) ++far_off;
      }
    }
  }
  EXPECT_EQ(far_off, 0);
  // An array of the wrong length, a repeated key and the original as the destination are refused.
  EXPECT_EQ(app.call_err("ai_unblur", {{"req", json::array({src.string()})}}).rfind("invalid args `req` for command `ai_unblur`", 0),
            0u);
  app.send_line(R"({"id":"dup","cmd":"ai_unblur","args":{"req":{"src":"/a.png","dst":"/b.png","dst":"/c.png"}}})");
  EXPECT_EQ(app.wait_reply("dup").error_text(), "invalid args `req` for command `ai_unblur`: duplicate field `dst`");
  EXPECT_EQ(app.call_err("ai_unblur", {{"req", {src.string(), src.string()}}}).rfind("Invalid input: ", 0), 0u);
  EXPECT_EQ(app.call_err("ai_unblur", {{"req", {src.string(), app.db_path().string()}}}).rfind("Invalid input: ", 0),
            0u);
  EXPECT_EQ(imaging::decode_file(src).pixels, img.pixels);
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
