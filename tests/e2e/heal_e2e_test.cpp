// The image tools through the real program: request forms, the models folder
// setting, and results written beside the untouched originals.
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
  // The object form ignores extra keys.
  const std::string sharp = (dir.path() / "sharp.png").string();
  EXPECT_EQ(app.call("ai_unblur", {{"req", {{"src", src.string()}, {"dst", sharp}, {"note", 1}}}}), nullptr);
  EXPECT_TRUE(fs::exists(sharp));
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
