// The image tools with the fixture models, on pictures drawn here.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_fixture.h"
#include "ai/heal/heal.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "support/temp_home.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck::ai {
namespace {

namespace fs = std::filesystem;
using imaging::Image;

// Runs the background, sky, eraser, deblur and style tools from file to file and compares the
// decoded pixels or the printed error with values worked out by hand. A HealTest case copies
// fixture models into its own models folder under the names the tools look up, draws its inputs,
// calls a tool with the shared ToolContext and decodes what was written. Failures become plain
// strings through printed(), so the order of a tool's checks shows in the text. The two plain
// tests at the end need no folder and feed small float arrays straight to the mask and output
// helpers.
Image make(std::uint32_t w, std::uint32_t h, std::uint8_t channels,
           const std::function<std::array<std::uint8_t, 4>(std::uint32_t, std::uint32_t)>& px) {
  Image img{w, h, channels, {}};
  img.pixels.resize(img.stride() * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto p = px(x, y);
      // The callback always returns four values but only the first channels of them are stored, so
      // an RGB picture ignores the fourth.
      for (std::uint8_t c = 0; c < channels; ++c) img.row(y)[x * channels + c] = p[c];
    }
  }
  return img;
}

// Only AppError is caught; another exception type escapes and fails the test. A call that succeeds
// gives "no error", which matches none of the expected texts.
std::string printed(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e.printed();
  }
  return "no error";
}

class HealTest : public ::testing::Test {
 protected:
  // The models folder must exist before model() copies into it. The protected database is just two
  // bytes, since the tools only have to refuse its path; a later test checks that its size is
  // still 2.
  HealTest() {
    models = dir.path() / "models";
    fs::create_directories(models);
    ctx.models_dir = models;
    ctx.protect.database = dir.path() / "lib.db";
    file_safety::write_file_atomic(ctx.protect.database, std::vector<std::uint8_t>{'d', 'b'});
  }
  // Overwriting lets a test put another fixture under a name that is already taken.
  void model(const std::string& fixture, const std::string& as) {
    fs::copy_file(testkit::fixture_model(fixture), models / as, fs::copy_options::overwrite_existing);
  }
  std::string write(const std::string& name, const Image& img) {
    fs::path p = dir.path() / name;
    imaging::write_image_file(p, img);
    return p.string();
  }
  std::string out(const std::string& name) { return (dir.path() / name).string(); }
  // Left half white, right half black.
  std::string half_white(std::uint32_t w = 64, std::uint32_t h = 48, std::uint8_t channels = 3) {
    return write("half.png", make(w, h, channels, [&](std::uint32_t x, std::uint32_t) -> std::array<std::uint8_t, 4> {
                   // With the default width of 64, columns 0 to 31 are white and 32 to 63 black.
                   // The 77 is stored only when four channels are asked for.
                   std::uint8_t v = x < w / 2 ? 255 : 0;
                   return {v, v, v, 77};
                 }));
  }

  // GoogleTest builds a new fixture object for each test, so models and pictures of one test are
  // not seen by the next.
  testkit::TempDir dir;
  fs::path models;
  ToolContext ctx;
};

// No model is copied in here, while the pictures are valid, so the lookup of the model is the
// first thing that can fail.
TEST_F(HealTest, FrameErrorsComeFirstAndNameTheModel) {
  std::string src = half_white();
  std::string dst = out("o.png");
  // Same protected library but no models folder, which has to be reported before any single model
  // is looked for.
  ToolContext none{std::nullopt, ctx.protect};
  const std::string m = models.string();
  struct Case {
    std::string name;
    std::function<void(const ToolContext&)> run;
    std::string missing;
  } cases[] = {
      {"background", [&](auto& c) { remove_background({src, dst}, c); }, "Other: U2Net model missing: " + m + "/u2net.onnx"},
      {"sky", [&](auto& c) { replace_sky({src, dst, src}, c); }, "Other: U2Net model missing: " + m + "/u2net.onnx"},
      {"eraser", [&](auto& c) { magic_erase({src, dst, src}, c); },
       "Other: LaMa model missing at " + m + "/lama.onnx. Download lama.onnx from the model registry."},
      {"deblur", [&](auto& c) { deblur_image({src, dst}, c); }, "Other: Deblur model missing: " + m + "/deblur.onnx"},
      {"style", [&](auto& c) { apply_style_model({src, dst, "mosaic"}, c); },
       "Other: Style 'mosaic' model missing: " + m + "/style_mosaic.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printed([&] { c.run(none); }), "Other: models dir not set");
    EXPECT_EQ(printed([&] { c.run(ctx); }), c.missing);
  }
  // The ten failed runs share one destination, so a single check covers them.
  EXPECT_FALSE(fs::exists(dst));
}

TEST_F(HealTest, StyleIdsThatAreNotPlainNamesNameNoModel) {
  std::string src = half_white();
  // A perfectly good model just outside the models folder.
  fs::copy_file(testkit::fixture_model("style_invert.onnx"), dir.path() / "evil.onnx");
  // With this folder present, the id "x/../../evil" gives models/style_x/../../evil.onnx, which
  // the file system resolves to the real evil.onnx one level above. The id therefore has to be
  // refused by its spelling, not because the file is absent.
  fs::create_directories(models / "style_x");
  for (std::string id : {"x/../../evil", "", "a:b", "..", "x\\y"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(printed([&] { apply_style_model({src, out("s.png"), id}, ctx); }),
              "Other: Style '" + id + "' model missing: " + (models / ("style_" + id + ".onnx")).string());
  }
  EXPECT_FALSE(fs::exists(out("s.png")));
  // Letters of both cases, digits, hyphen and underscore are accepted, so the refusals above are
  // not a blanket one.
  EXPECT_TRUE(is_plain_style_id("Mosaic-2_b"));
}

// Both models are installed, so the refusal can only come from the check of the destination.
TEST_F(HealTest, DestinationNeverNamesAnInputOrTheLibrary) {
  model("seg_mean.onnx", "u2net.onnx");
  model("lama_mix.onnx", "lama.onnx");
  std::string src = half_white();
  std::string mask = write("mask.png", make(8, 8, 3, [](auto, auto) { return std::array<std::uint8_t, 4>{}; }));
  const auto before = fs::file_size(src);
  fs::create_symlink(src, dir.path() / "link.png");
  // No folder x is created, so alias equals the source only once ".." is folded in the path text,
  // whereas link equals it only once the symlink is followed. The two need different handling.
  const std::string alias = (dir.path() / "x" / ".." / "half.png").string(), link = (dir.path() / "link.png").string();
  for (const std::string& dst : {src, mask, ctx.protect.database.string(), alias, link}) {
    SCOPED_TRACE(dst);
    // Searching backwards from position 0 is a starts-with test; the wording after the prefix is
    // left open.
    EXPECT_EQ(printed([&] { magic_erase({src, dst, mask}, ctx); }).rfind("Invalid input: ", 0), 0u);
  }
  for (const std::string& dst : {src, ctx.protect.database.string(), alias, link}) {
    SCOPED_TRACE(dst);
    EXPECT_EQ(printed([&] { remove_background({src, dst}, ctx); }).rfind("Invalid input: ", 0), 0u);
  }
  // An unchanged size shows that the source was not overwritten before the refusal.
  EXPECT_EQ(fs::file_size(src), before);
  EXPECT_EQ(fs::file_size(ctx.protect.database), 2u);
}

TEST_F(HealTest, DecodeAndShapeFailures) {
  // These three load and run but give outputs of the wrong shape; the style model works, which
  // leaves decoding and saving as the steps that can fail for it.
  model("seg_rank1.onnx", "u2net.onnx");
  model("lama_rank3.onnx", "lama.onnx");
  model("deblur_two_planes.onnx", "deblur.onnx");
  model("style_invert.onnx", "style_x.onnx");
  std::string src = half_white();
  fs::path bad = dir.path() / "bad.png";
  file_safety::write_file_atomic(bad, std::vector<std::uint8_t>{'n', 'o'});
  // The expected text is taken from the decoder itself, so the assertions below follow its wording
  // and pin only what the tools put in front.
  std::string decoder_text;
  try {
    imaging::decode_file(bad);
  } catch (const AppError& e) {
    decoder_text = e.text();
  }
  ASSERT_FALSE(decoder_text.empty());
  EXPECT_EQ(printed([&] { apply_style_model({bad.string(), out("o.png"), "x"}, ctx); }), "Other: " + decoder_text);
  // The installed eraser model would also fail on its shape, so this text shows that the mask is
  // decoded before the output is judged.
  EXPECT_EQ(printed([&] { magic_erase({src, out("o.png"), bad.string()}, ctx); }), "Other: mask: " + decoder_text);
  EXPECT_EQ(printed([&] { remove_background({src, out("o.png")}, ctx); }), "Other: unexpected output shape: [320]");
  // Using the half-white source as its own mask gives the eraser a painted region to work on.
  EXPECT_EQ(printed([&] { magic_erase({src, out("o.png"), src}, ctx); }), "Other: unexpected output shape: [1, 3, 512]");
  EXPECT_EQ(printed([&] { deblur_image({src, out("o.png")}, ctx); }), "Other: unexpected output shape: [1, 2, 512, 512]");
  // The model succeeds here, and the error comes from the unsupported .jpx ending when the result
  // is saved.
  EXPECT_EQ(printed([&] { apply_style_model({src, out("o.jpx"), "x"}, ctx); }).rfind("Other: save: ", 0), 0u);
  EXPECT_FALSE(fs::exists(out("o.png")));
  EXPECT_FALSE(fs::exists(out("o.jpx")));
}

TEST_F(HealTest, BackgroundRemovalCutsOutTheBrightHalf) {
  model("seg_mean.onnx", "u2net.onnx");
  std::string src = half_white(64, 48, 4);  // its own alpha 77 is replaced
  remove_background({src, out("cut.png")}, ctx);
  Image got = imaging::decode_file(out("cut.png"));
  ASSERT_EQ(got.channels, 4);
  ASSERT_EQ(got.width, 64u);
  // Index 2 * 4 + 3 is the alpha byte of the pixel in column 2, well inside the white half; column
  // 60 below lies well inside the black one.
  EXPECT_EQ(got.row(10)[2 * 4 + 3], 255);   // white side: foreground
  EXPECT_EQ(got.row(10)[2 * 4 + 0], 255);
  EXPECT_EQ(got.row(10)[60 * 4 + 3], 0);    // black side: background
  // JPEG cannot hold the cut-out: refused, nothing written.
  EXPECT_EQ(printed([&] { remove_background({src, out("cut.jpg")}, ctx); }).rfind("Other: save: ", 0), 0u);
  EXPECT_FALSE(fs::exists(out("cut.jpg")));

  // All-equal output: every mask value 0, a fully transparent picture.
  ToolContext other = ctx;
  // A second folder holds a different model under the same u2net.onnx name, while the copied
  // context keeps the library protection.
  other.models_dir = dir.path() / "models2";
  fs::create_directories(*other.models_dir);
  fs::copy_file(testkit::fixture_model("seg_const.onnx"), *other.models_dir / "u2net.onnx");
  remove_background({src, out("clear.png")}, other);
  Image clear = imaging::decode_file(out("clear.png"));
  // Starting at 3 and stepping by 4 visits just the alpha bytes of the RGBA picture.
  for (std::size_t i = 3; i < clear.pixels.size(); i += 4) ASSERT_EQ(clear.pixels[i], 0);
}

TEST_F(HealTest, SkyReplacementKeepsTheForegroundAndStretchesTheSky) {
  model("seg_mean.onnx", "u2net.onnx");
  std::string src = half_white();
  // At 7 × 3 the sky is far smaller than the 64 × 48 photo, so it has to be stretched to reach the
  // last column checked below.
  std::string sky = write("sky.png", make(7, 3, 3, [](auto, auto) { return std::array<std::uint8_t, 4>{0, 0, 200, 0}; }));
  replace_sky({src, out("sky_out.png"), sky}, ctx);
  Image got = imaging::decode_file(out("sky_out.png"));
  ASSERT_EQ(got.channels, 4);
  EXPECT_EQ((std::array<int, 4>{got.row(5)[0], got.row(5)[1], got.row(5)[2], got.row(5)[3]}),
            (std::array<int, 4>{255, 255, 255, 255}));
  // Column 63 is black in the source, hence background: it takes the sky's blue and becomes
  // opaque.
  const std::uint8_t* right = got.row(5) + 63 * 4;
  EXPECT_EQ((std::array<int, 4>{right[0], right[1], right[2], right[3]}), (std::array<int, 4>{0, 0, 200, 255}));
  // Into JPEG: RGB, since alpha is 255 everywhere.
  replace_sky({src, out("sky_out.jpg"), sky}, ctx);
  EXPECT_EQ(imaging::decode_file(out("sky_out.jpg")).channels, 3);
  std::string bad = (dir.path() / "nosky.png").string();
  // The sky file is never written, and the prefix tells its decoding error from one about the
  // photo.
  EXPECT_EQ(printed([&] { replace_sky({src, out("x.png"), bad}, ctx); }).rfind("Other: sky: ", 0), 0u);
}

TEST_F(HealTest, EraserChangesOnlyThePaintedRegion) {
  model("lama_mix.onnx", "lama.onnx");
  std::string src = write("detail.png", make(90, 60, 4, [](std::uint32_t x, std::uint32_t y) {
                            // The casts wrap modulo 256, for example x = 40, y = 0 gives 280 and
                            // stores 24. Neighbouring pixels differ, so a shifted or resampled
                            // copy would not pass the exact comparison below.
                            return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 7 + y * 13),
                                                               static_cast<std::uint8_t>(x * 31 ^ y),
                                                               static_cast<std::uint8_t>(x * y), 10};
                          }));
  // Half the photo's size: painted square over the middle third.
  std::string mask = write("mask.png", make(45, 30, 3, [](std::uint32_t x, std::uint32_t y) {
                             // The two greys lie on either side of the painting threshold: 200 has
                             // to count as painted and 127 as untouched.
                             std::uint8_t v = (x >= 15 && x < 30 && y >= 10 && y < 20) ? 200 : 127;
                             return std::array<std::uint8_t, 4>{v, v, v, 0};
                           }));
  magic_erase({src, out("erased.png"), mask}, ctx);
  Image a = imaging::decode_file(src), b = imaging::decode_file(out("erased.png"));
  ASSERT_EQ(b.channels, 3);
  ASSERT_EQ(b.width, 90u);
  std::size_t inside = 0;
  for (std::uint32_t y = 0; y < 60; ++y) {
    for (std::uint32_t x = 0; x < 90; ++x) {
      // The mask square doubled to photo size: columns 15 to 29 become 30 to 59, and rows 10 to 19
      // become 20 to 39.
      const bool painted = x >= 30 && x < 60 && y >= 20 && y < 40;
      for (int c = 0; c < 3; ++c) {
        if (!painted) {
          // The output has three bytes per pixel and the source four, hence the different factors.
          // Equality is exact because unpainted pixels must not pass through the model's resizing.
          ASSERT_EQ(b.row(y)[x * 3 + c], a.row(y)[x * 4 + c]) << x << "," << y;
        }
      }
      // Only columns 34 to 55 and rows 24 to 35 are compared with the model's value; the rim of
      // the square is left out.
      if (painted && x > 33 && x < 56 && y > 23 && y < 36) {
        ++inside;
        ASSERT_EQ(b.row(y)[x * 3], 127) << x << "," << y;  // 0.5 · 255, truncated
      }
    }
  }
  // Guards against the inner check never having run.
  EXPECT_GT(inside, 0u);

  // Nothing is painted, so the result has to be the source's colours bit for bit.
  std::string black = write("black.png", make(5, 5, 3, [](auto, auto) { return std::array<std::uint8_t, 4>{}; }));
  magic_erase({src, out("same.png"), black}, ctx);
  Image same = imaging::decode_file(out("same.png"));
  for (std::size_t i = 0; i < 90u * 60; ++i) {
    for (int c = 0; c < 3; ++c) ASSERT_EQ(same.pixels[i * 3 + c], a.pixels[i * 4 + c]);
  }
}

TEST_F(HealTest, DeblurAndStyleUseTheirRanges) {
  model("deblur_identity.onnx", "deblur.onnx");
  model("style_invert.onnx", "style_invert.onnx");
  std::string src = write("flat.png", make(40, 30, 3, [](auto, auto) { return std::array<std::uint8_t, 4>{100, 150, 200, 0}; }));
  deblur_image({src, out("sharp.png")}, ctx);
  Image d = imaging::decode_file(out("sharp.png"));
  EXPECT_EQ(d.width, 40u);
  EXPECT_EQ(d.height, 30u);
  // Column 20, green. One step of tolerance covers the trip through floats and back.
  EXPECT_NEAR(d.row(15)[20 * 3 + 1], 150, 1);
  apply_style_model({src, out("styled.png"), "invert"}, ctx);
  Image s = imaging::decode_file(out("styled.png"));
  // Bytes 60 to 62 are the pixel in column 20, inverted: 255 - 100 = 155, 255 - 150 = 105 and 255
  // - 200 = 55.
  EXPECT_EQ((std::array<int, 3>{s.row(15)[60], s.row(15)[61], s.row(15)[62]}), (std::array<int, 3>{155, 105, 55}));
}

TEST(ModelOutput, ToRgbClampsThenTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float scale, value;
    int want;
  } cases[] = {{255, -0.5f, 0}, {255, 1.2f, 255}, {255, 0.5f, 127}, {255, nan, 0},
               {1, 300.0f, 255}, {1, -4.0f, 0},   {1, 12.7f, 12},   {1, nan, 0}};
  for (const auto& c : cases) {
    std::vector<float> v(3, c.value);
    Image img = model_output_to_rgb(v, {1, 3, 1, 1}, c.scale);
    EXPECT_EQ(img.pixels[0], c.want) << c.scale << " " << c.value;
  }
  // Planes are read from the first batch entry: R, G, B of a 2 × 1 picture.
  Image two = model_output_to_rgb({1, 2, 3, 4, 5, 6}, {1, 3, 1, 2}, 1);
  // The planes are R = {1, 2}, G = {3, 4} and B = {5, 6}, so the first pixel is 1, 3, 5 and the
  // second 2, 4, 6.
  EXPECT_EQ(two.pixels, (std::vector<std::uint8_t>{1, 3, 5, 2, 4, 6}));
}

TEST(SegmentationMask, NormalisesAndScalesCornerAligned) {
  // Equal values have a range of zero, which must not be divided by; the mask becomes all 0.
  std::vector<float> flat{2, 2, 2};
  normalise_mask(flat);
  EXPECT_EQ(flat, (std::vector<float>{0, 0, 0}));
  std::vector<float> ramp{-1, 0, 1};
  normalise_mask(ramp);
  // (v - min) / (max - min), so the middle value gives (0 + 1) / 2 = 0.5.
  EXPECT_EQ(ramp, (std::vector<float>{0, 0.5f, 1}));

  const float m[] = {0, 1, 1, 1};  // 2 × 2
  EXPECT_EQ(scale_mask_bilinear(m, 2, 2, 1, 1), (std::vector<float>{0}));  // one pixel: the first row and column
  // Corner alignment puts the first and last samples on the outer source pixels: three samples
  // over two pixels fall at 0, 0.5 and 1.
  EXPECT_EQ(scale_mask_bilinear(m, 2, 2, 3, 1), (std::vector<float>{0, 0.5f, 1}));
  EXPECT_EQ(scale_mask_bilinear(m, 2, 2, 1, 3), (std::vector<float>{0, 0.5f, 1}));
  // At equal size the samples hit the source pixels exactly and the mask comes back unchanged.
  EXPECT_EQ(scale_mask_bilinear(m, 2, 2, 2, 2), (std::vector<float>{0, 1, 1, 1}));
}

}  // namespace
}  // namespace glimmerdeck::ai
