// The CLIP encoders on the fixture models: inputs, normalisation, errors.
#include <cmath>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "ai/clip/encoders.h"
#include "core/error.h"
#include "search_fixture.h"

namespace glimmerdeck::ai {
namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "<no error>";
}

float norm(const std::vector<float>& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

TEST(ClipEncoders, L2Normalize) {
  EXPECT_EQ(l2_normalize({3, 4}), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(l2_normalize({0, 0}), (std::vector<float>{0, 0}));
  EXPECT_TRUE(l2_normalize({}).empty());
}

TEST(ClipEncoders, TextIdsArePaddedAndCut) {
  const auto tok = std::filesystem::path(GD_SOURCE_DIR) / "tests/fixtures/ai/clip_tokenizer.json";
  auto ids = clip_text_ids(tok, "red");
  ASSERT_EQ(ids.size(), 77u);
  EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + 4), (std::vector<std::int64_t>{1, 56, 2, 0}));
  EXPECT_EQ(ids[76], 0);
  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "red ";
  ids = clip_text_ids(tok, long_text);
  ASSERT_EQ(ids.size(), 77u);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[76], 56);  // the end token fell off
  EXPECT_EQ(clip_text_ids(tok, "")[1], 2);
}

TEST(ClipEncoders, EmbedsAndFails) {
  testkit::ModelsDir models;
  testkit::TempDir images;
  const auto red = testkit::solid_image(images.path(), "red.png", 300, 400, 255, 0, 0);

  EXPECT_EQ(error_of([&] { embed_image_clip(red, std::nullopt); }), "Other: models dir not set");
  EXPECT_EQ(error_of([&] { embed_text_clip("x", std::nullopt); }), "Other: models dir not set");
  EXPECT_EQ(error_of([&] { embed_image_clip(red, models.path()); }),
            "Other: CLIP image model missing: " + (models.path() / "clip_image.onnx").string());
  models.link("clip_text.onnx", "clip_text.onnx");
  EXPECT_EQ(error_of([&] { embed_text_clip("red", models.path()); }), "Other: CLIP text model or tokenizer missing");
  models.clip();

  const auto image_vec = embed_image_clip(red, models.path());
  ASSERT_EQ(image_vec.size(), 3u);
  EXPECT_NEAR(norm(image_vec), 1.0f, 1e-5);
  EXPECT_EQ(embed_image_clip(red, models.path()), image_vec);  // same input, same vector
  const auto text_vec = embed_text_clip("Red", models.path());
  ASSERT_EQ(text_vec.size(), 3u);
  float dot = 0;
  for (int i = 0; i < 3; ++i) dot += image_vec[i] * text_vec[i];
  EXPECT_GT(dot, 0.9f);  // letterbox grey lowers it a little below 1
  // A text of unknown words sums zero rows: all zeros, not NaN.
  EXPECT_EQ(embed_text_clip("zzz", models.path()), (std::vector<float>{0, 0, 0}));

  // An image that no longer decodes: the image layer's error.
  std::ofstream(images.path() / "broken.png") << "not an image";
  EXPECT_NE(error_of([&] { embed_image_clip(images.path() / "broken.png", models.path()); }).find("Image error"),
            std::string::npos);

  // A text model whose first output is int.
  testkit::ModelsDir int_models;
  int_models.clip();
  int_models.link("clip_int_output.onnx", "clip_text.onnx");
  EXPECT_EQ(error_of([&] { embed_text_clip("red", int_models.path()); }).rfind("Other: text extract: ", 0), 0u);

  // A broken tokenizer file.
  std::ofstream(int_models.path() / "clip_tokenizer.json", std::ios::trunc) << "{\"model\": ";
  EXPECT_EQ(error_of([&] { embed_text_clip("red", int_models.path()); }), "Other: tokenizer: invalid JSON");
}

}  // namespace
}  // namespace glimmerdeck::ai
