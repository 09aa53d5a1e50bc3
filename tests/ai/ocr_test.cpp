// Text recognition: regions, widths, greedy decoding, the fixture model pair
// and the store with its full-text entries.
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "ai/ocr/ocr.h"
#include "ai/queue/analysis.h"
#include "ai/queue/worker.h"
#include "core/logging.h"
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

TEST(OcrBoxes, RegionsExpansionAndSize) {
  EXPECT_TRUE(extract_text_boxes(map_with(960, 960, 10, 10, 5, 40), 960, 960).empty());
  EXPECT_EQ(extract_text_boxes(map_with(960, 960, 10, 10, 6, 6), 960, 960).size(), 1u);
  // Columns 100–199, rows 50–69: area 2000, perimeter 240, so 12.5 map pixels on every side.
  auto boxes = extract_text_boxes(map_with(960, 960, 100, 50, 100, 20), 960, 960);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (TextBox{87.5f / 960, 37.5f / 960, 124.0f / 960, 44.0f / 960}));
  // Near the corner the grown rectangle is clipped to the map: 6 × 6 grows by 2.25.
  boxes = extract_text_boxes(map_with(100, 50, 1, 0, 6, 6), 100, 50);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (TextBox{0, 0, 8.25f / 100, 7.25f / 50}));
  // A long thin region grows by almost its own height (0.75 × h × 2 in all).
  boxes = extract_text_boxes(map_with(960, 960, 300, 300, 600, 6), 960, 960);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NEAR(boxes[0][3] * 960, 5 + 2 * (3600 * 1.5 / 1212), 1e-3);
  // A map-sized region: an explicit stack, no recursion.
  boxes = extract_text_boxes(map_with(960, 960, 0, 0, 960, 960), 960, 960);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (TextBox{0, 0, 959.0f / 960, 959.0f / 960}));
  EXPECT_TRUE(extract_text_boxes({}, 10, 10).empty());
}

TEST(OcrDecode, GreedyCtcAndWidths) {
  const std::vector<std::string> keys{"k0", "k1", "k2", "k3", "k4", "k5", "k6"};
  const std::size_t seq[] = {0, 5, 5, 0, 5, 7, 7};
  const std::size_t c = 10;  // classes 8 and 9 are beyond the keys, and neither is a space
  std::vector<float> probs(7 * c, 0.0f);
  for (std::size_t t = 0; t < 7; ++t) probs[t * c + seq[t]] = 0.5f;
  auto [text, conf] = ctc_greedy_decode(probs, 7, c, keys);
  EXPECT_EQ(text, "k4k4k6");
  EXPECT_NEAR(conf, 0.5f, 1e-6);
  probs.assign(2 * c, 0.0f);
  probs[8] = 1;       // t0: class 8, beyond the keys: nothing, still the previous class
  probs[c + 8] = 1;   // t1: class 8 again
  EXPECT_EQ(ctc_greedy_decode(probs, 2, c, keys), std::make_pair(std::string(), 0.0f));
  probs[9] = 2;  // the last class of ten is no space with seven keys
  EXPECT_EQ(ctc_greedy_decode(probs, 2, c, keys).first, "");
  EXPECT_EQ(ctc_greedy_decode(probs, 3, c, keys).first, "");  // fewer values than T × C
  EXPECT_EQ(ctc_greedy_decode(probs, 2, 0, keys).first, "");

  struct W {
    std::uint32_t w, h, height, rw;
  } widths[] = {{200, 20, 32, 320}, {60, 40, 32, 48}, {50, 40, 32, 48}, {20, 40, 32, 32}, {33, 32, 32, 48},
                {40, 0, 32, 320},   {200, 20, 48, 480}, {60, 40, 48, 80}, {50, 40, 48, 64}, {20, 40, 48, 48},
                {49, 48, 48, 64},   {1000, 10, 48, 480}, {40, 0, 48, 480}};
  for (const auto& x : widths)
    EXPECT_EQ(recogniser_width(x.w, x.h, x.height), x.rw) << x.w << "x" << x.h << " at " << x.height;
  EXPECT_EQ(recogniser_width(200, 20), 320u);  // the height left open is 32
  EXPECT_EQ(split_keys("a\r\nb\n\nc\n"), (std::vector<std::string>{"a", "b", "", "c"}));
}

// With exactly keys + 2 classes the last one is a space: emitted, repeated
// only after another class, and counted in the confidence.
TEST(OcrDecode, SpaceClassOnlyWithKeysPlusTwo) {
  const std::vector<std::string> keys{"a", "b"};
  auto decode = [&](std::size_t classes, const std::vector<std::size_t>& seq, float p) {
    std::vector<float> probs(seq.size() * classes, 0.0f);
    for (std::size_t t = 0; t < seq.size(); ++t) probs[t * classes + seq[t]] = p;
    return ctc_greedy_decode(probs, seq.size(), classes, keys);
  };
  struct Case {
    std::size_t classes;
    std::vector<std::size_t> seq;
    std::string text;
  } cases[] = {
      {4, {1, 3, 3, 2, 0, 3, 1}, "a b a"},  // class 3 of 4: a space
      {4, {3, 0, 3}, "  "},
      {5, {1, 3, 4, 2}, "ab"},  // 5 classes: 3 and 4 are beyond the keys
      {3, {1, 2}, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.classes, c.seq, 0.5f).first, c.text) << c.classes;
  // The space counts towards the mean: ln 0.5 for "a", ln 0.25 for the space.
  std::vector<float> probs{0, 0.5f, 0, 0, 0, 0, 0, 0.25f};
  EXPECT_NEAR(ctc_greedy_decode(probs, 2, 4, keys).second, std::sqrt(0.5f * 0.25f), 1e-6);
}

// Warning lines of the text recognition logger while alive.
struct OcrWarnings {
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  std::shared_ptr<spdlog::logger> log = core::logger("glimmerdeck_lib::ai::ocr");
  OcrWarnings() {
    sink->set_level(spdlog::level::warn);
    log->sinks().push_back(sink);
  }
  ~OcrWarnings() { log->sinks().pop_back(); }
  std::size_t count() const {
    const std::string s = out.str();
    std::size_t n = 0;
    for (auto at = s.find("[warning]"); at != std::string::npos; at = s.find("[warning]", at + 1)) ++n;
    return n;
  }
};

// A white 400 × 200 photo with black bars of 200 × 40 at the given rows.
std::filesystem::path bars_photo(const testkit::TempDir& dir, const std::string& name,
                                 std::initializer_list<std::uint32_t> tops) {
  imaging::Image img;
  img.width = 400;
  img.height = 200;
  img.channels = 3;
  img.pixels.assign(400 * 200 * 3, 255);
  for (std::uint32_t top : tops)
    for (std::uint32_t y = top; y < top + 40; ++y)
      for (std::uint32_t x = 50; x < 250; ++x)
        for (int ch = 0; ch < 3; ++ch) img.pixels[(y * 400 + x) * 3 + ch] = 0;
  const auto photo = dir.path() / name;
  imaging::write_image_file(photo, img);
  return photo;
}

// A models folder of its own (sessions are cached by path) with the given pair.
std::unique_ptr<testkit::ModelsDir> model_pair(const std::string& det, const std::string& rec,
                                               const std::string& keys = "a\nb\nc\n") {
  auto models = std::make_unique<testkit::ModelsDir>();
  models->link(det, "dbnet.onnx");
  models->link(rec, "crnn.onnx");
  std::ofstream(models->path() / "ppocr_keys.txt") << keys;
  return models;
}

TEST(OcrRun, FixtureModelsAndStore) {
  testkit::ModelsDir models;
  testkit::TempDir images;
  const auto photo = bars_photo(images, "sign.png", {80});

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
  // Column 120 of the map, less the growth of a 480 × 192 region: 92160 × 1.5 / 1344 ≈ 103.
  EXPECT_NEAR((*lines[0].bbox)[0], 17.0f / 960, 0.005f);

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

// Fixed declared sizes are the ones fed: a detector fixed at 320 × 480 (not
// 960 × 960) and a recogniser fixed at height 48 both run.
TEST(OcrRun, DeclaredInputSizes) {
  testkit::TempDir images;
  const auto photo = bars_photo(images, "sign.png", {80});
  for (const auto& [det, rec] : {std::pair{"dbnet_dark_320x480.onnx", "crnn_const.onnx"},
                                 std::pair{"dbnet_dark.onnx", "crnn_const_48.onnx"}}) {
    const auto models = model_pair(det, rec);
    const auto lines = run_ocr(photo, models->path());
    ASSERT_EQ(lines.size(), 1u) << det << " " << rec;
    EXPECT_EQ(lines[0].text, "aabc") << det << " " << rec;
  }
}

// The recogniser's last class of keys + 2 is a space: a line of two spaces
// is not kept; with one more key the same class is that key.
TEST(OcrRun, SpaceClassAtRunLevel) {
  testkit::TempDir images;
  const auto photo = bars_photo(images, "sign.png", {80});
  const auto models = model_pair("dbnet_dark.onnx", "crnn_spaces.onnx");
  EXPECT_TRUE(run_ocr(photo, models->path()).empty());
  std::ofstream(models->path() / "ppocr_keys.txt") << "a\nb\nc\nd\n";
  const auto lines = run_ocr(photo, models->path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "dd");
}

// A recogniser that fails on every region: no lines and one warning naming
// the model; a photo on which it runs warns nothing.
TEST(OcrRun, WarnsOnceWhenNoRecogniserRunSucceeds) {
  testkit::TempDir images;
  const auto two = bars_photo(images, "two.png", {20, 120});
  OcrWarnings warnings;
  const auto broken = model_pair("dbnet_dark.onnx", "crnn_broken.onnx");
  EXPECT_TRUE(run_ocr(two, broken->path()).empty());
  const std::string text = warnings.out.str();
  ASSERT_EQ(warnings.count(), 1u) << text;
  EXPECT_NE(text.find((broken->path() / "crnn.onnx").string()), std::string::npos) << text;
  EXPECT_NE(text.find("2 regions"), std::string::npos) << text;
  EXPECT_NE(text.find("two.png"), std::string::npos) << text;
  const auto working = model_pair("dbnet_dark.onnx", "crnn_const.onnx");
  EXPECT_EQ(run_ocr(two, working->path()).size(), 2u);
  EXPECT_EQ(warnings.count(), 1u) << warnings.out.str();
}

// A character list that is not UTF-8 fails the OCR job with "keys: …" and
// leaves the photo's earlier rows alone.
TEST(OcrRun, KeysThatAreNotUtf8FailTheJob) {
  testkit::TempDir images;
  const auto photo = bars_photo(images, "sign.png", {80});
  const auto models = model_pair("dbnet_dark.onnx", "crnn_const.onnx", "a\n\xff\xfe\nc\n");
  testkit::AiDb db;
  const auto id = db.add_photo(photo.string());
  {
    auto c = db.db().lock();
    store_ocr_results(*c, id, {{"kept", 0.9f, std::nullopt}});
  }
  AnalysisTable table;
  register_ai_analyses(table);
  PassContext ctx;
  ctx.models_dir = models->path();
  const auto outcome = run_ai_job(table, ctx, db.db(), AiJob{1, id, "ocr", photo.string()});
  EXPECT_EQ(outcome.status, "failed");
  const std::string error = outcome.error.value_or("");
  EXPECT_EQ(error.rfind("Other: keys: ", 0), 0u) << error;
  EXPECT_NE(error.find("UTF-8"), std::string::npos) << error;
  auto c = db.db().lock();
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM ocr_text WHERE photo_id = ?1 AND text = 'kept'", id), 1);
}

}  // namespace
}  // namespace glimmerdeck::ai
