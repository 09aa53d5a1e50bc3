// Text recognition: regions, widths, greedy decoding, the fixture model pair
// and the store with its full-text entries.
#include <fstream>

#include <gtest/gtest.h>

#include "ai/ocr/ocr.h"
#include "search_fixture.h"

namespace glimmerdeck::ai {
namespace {

std::vector<std::uint8_t> map_with(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0,
                                   std::uint32_t rw, std::uint32_t rh) {
  std::vector<std::uint8_t> m(static_cast<std::size_t>(w) * h, 0);
  for (std::uint32_t y = y0; y < y0 + rh; ++y)
    for (std::uint32_t x = x0; x < x0 + rw; ++x) m[static_cast<std::size_t>(y) * w + x] = 1;
  return m;
}

TEST(OcrBoxes, RegionsPaddingAndSize) {
  EXPECT_TRUE(extract_text_boxes(map_with(960, 960, 10, 10, 5, 40), 960, 960).empty());
  EXPECT_EQ(extract_text_boxes(map_with(960, 960, 10, 10, 6, 6), 960, 960).size(), 1u);
  auto boxes = extract_text_boxes(map_with(960, 960, 100, 50, 100, 20), 960, 960);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (TextBox{95.0f / 960, 48.0f / 960, 109.0f / 960, 23.0f / 960}));
  // A map-sized region: an explicit stack, no recursion.
  boxes = extract_text_boxes(map_with(960, 960, 0, 0, 960, 960), 960, 960);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (TextBox{0, 0, 959.0f / 960, 959.0f / 960}));
  EXPECT_TRUE(extract_text_boxes({}, 10, 10).empty());
}

TEST(OcrDecode, GreedyCtcAndWidths) {
  const std::vector<std::string> keys{"k0", "k1", "k2", "k3", "k4", "k5", "k6"};
  const std::size_t seq[] = {0, 5, 5, 0, 5, 7, 7};
  const std::size_t c = 9;  // class 8 is beyond the keys
  std::vector<float> probs(7 * c, 0.0f);
  for (std::size_t t = 0; t < 7; ++t) probs[t * c + seq[t]] = 0.5f;
  auto [text, conf] = ctc_greedy_decode(probs, 7, c, keys);
  EXPECT_EQ(text, "k4k4k6");
  EXPECT_NEAR(conf, 0.5f, 1e-6);
  probs.assign(2 * c, 0.0f);
  probs[8] = 1;       // t0: class 8, beyond the keys: nothing, still the previous class
  probs[c + 8] = 1;   // t1: class 8 again
  EXPECT_EQ(ctc_greedy_decode(probs, 2, c, keys), std::make_pair(std::string(), 0.0f));
  EXPECT_EQ(ctc_greedy_decode(probs, 3, c, keys).first, "");  // fewer values than T × C
  EXPECT_EQ(ctc_greedy_decode(probs, 2, 0, keys).first, "");

  struct W {
    std::uint32_t w, h, rw;
  } widths[] = {{200, 20, 320}, {60, 40, 48}, {50, 40, 48}, {20, 40, 32}, {33, 32, 48}, {40, 0, 320}};
  for (const auto& x : widths) EXPECT_EQ(recogniser_width(x.w, x.h), x.rw) << x.w << "x" << x.h;
  EXPECT_EQ(split_keys("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST(OcrRun, FixtureModelsAndStore) {
  testkit::ModelsDir models;
  testkit::TempDir images;
  imaging::Image img;
  img.width = 400;
  img.height = 200;
  img.pixels.assign(400 * 200 * 3, 255);
  for (std::uint32_t y = 80; y < 120; ++y)
    for (std::uint32_t x = 50; x < 250; ++x)
      for (int ch = 0; ch < 3; ++ch) img.pixels[(y * 400 + x) * 3 + ch] = 0;
  const auto photo = images.path() / "sign.png";
  imaging::write_image_file(photo, img);

  EXPECT_TRUE(run_ocr(photo, std::nullopt).empty());
  EXPECT_TRUE(run_ocr(photo, models.path()).empty());  // files missing: not an error
  models.link("dbnet_dark.onnx", "dbnet.onnx");
  models.link("crnn_const.onnx", "crnn.onnx");
  std::ofstream(models.path() / "ppocr_keys.txt") << "a\nb\nc\n";
  const auto lines = run_ocr(photo, models.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "aabc");
  EXPECT_NEAR(lines[0].confidence, 0.9f, 1e-5);
  ASSERT_TRUE(lines[0].bbox);
  EXPECT_NEAR((*lines[0].bbox)[0], 0.1f, 0.005f);  // column 120 of the map less 5 % of the region width

  testkit::AiDb db;
  const auto id = db.add_photo(photo.string());
  auto c = db.db().lock();
  store_ocr_results(*c, id, {{"HELLO", 0.9f, TextBox{0.1f, 0.25f, 0.5f, 0.0625f}}, {"world", 0.8f, std::nullopt}});
  EXPECT_EQ(c->query_opt_text("SELECT bbox FROM ocr_text WHERE text = 'HELLO'"), "[0.1,0.25,0.5,0.0625]");
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM ocr_text WHERE bbox IS NULL"), 1);
  store_ocr_results(*c, id, {{"goodbye", 0.7f, std::nullopt}});
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM ocr_text WHERE photo_id = ?1", id), 1);
  // The contentless full-text table keeps the first run's words too.
  for (const char* word : {"hello", "goodbye", "sign"})
    EXPECT_GE(c->query_i64("SELECT COUNT(*) FROM photos_fts WHERE photos_fts MATCH ?1", std::string(word)), 1) << word;
}

}  // namespace
}  // namespace glimmerdeck::ai
