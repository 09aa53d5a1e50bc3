// Text recognition with the real detector/recogniser pair that scripts/setup
// fetches: printed lines drawn with a real font go through the program's AI
// worker and come back as text, findable word by word through full-text and
// semantic search. A photo stored sideways is read the way it is shown.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/text_image.h"
#include "support/tools.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Photo {
  std::string file;
  std::vector<std::string> lines;  // as drawn, top to bottom
  bool exact;                      // clean lines on a plain page are read exactly
  std::int64_t id = 0;
};

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  for (char c : line + " ") {
    if (c == ' ') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  return words;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST(OcrE2e, RealModelsReadPrintedLines) {
  const fs::path real = fs::path(GD_SOURCE_DIR) / "third_party_runtime/ocr-models";
  for (const char* name : {"dbnet.onnx", "crnn.onnx", "ppocr_keys.txt"})
    if (!fs::exists(real / name)) GD_SKIP_UNLESS_CI() << "scripts/setup fetches the text recognition models";

  E2eApp app;
  const fs::path models = app.home() / "models";
  fs::create_directories(models);
  for (const char* name : {"dbnet.onnx", "crnn.onnx", "ppocr_keys.txt"}) fs::create_symlink(real / name, models / name);
  app.call("settings_set", {{"key", "ai.models_dir"}, {"value", models.string()}});

  std::vector<Photo> photos{
      {"sign.png", {"Coffee Shop", "Menu 2024", "Main Street 12"}, true},
      {"street.jpg", {"Fresh Bread"}, false},
      {"tilted.png", {"PARK HERE 24"}, false},
      // Stored sideways with EXIF orientation 6, as a phone writes a portrait.
      // One word a line: this recogniser's word gap is not what is tested here.
      {"portrait.jpg", {"Bakery", "Tuesday"}, true},
  };
  {
    vips::VImage sign = plain_background(1000, 700);
    for (std::size_t i = 0; i < photos[0].lines.size(); ++i)
      sign = draw_text(sign, photos[0].lines[i], 120, 100 + static_cast<int>(i) * 200, 60);
    save_image(sign, app.home() / photos[0].file);
    // The word gap of this recogniser is marginal for letters 72 to 88 pixels
    // high on a grainy page: it reads "FreshBread" there for some grains.
    save_image(draw_text(photo_background(1200, 800), photos[1].lines[0], 200, 300, 64), app.home() / photos[1].file);
    save_image(draw_text(plain_background(1000, 500), photos[2].lines[0], 150, 220, 60, 4.0),
               app.home() / photos[2].file);
    vips::VImage portrait = plain_background(700, 1000);
    for (std::size_t i = 0; i < photos[3].lines.size(); ++i)
      portrait = draw_text(portrait, photos[3].lines[i], 120, 300 + static_cast<int>(i) * 250, 60);
    portrait = portrait.rot(VIPS_ANGLE_D270);
    portrait.set("orientation", 6);
    save_image(portrait, app.home() / photos[3].file);
  }

  auto lib = app.call("list_libraries")[0]["id"].get<std::int64_t>();
  db::Connection c(app.db_path());
  c.execute_batch("PRAGMA busy_timeout = 5000");
  std::vector<std::int64_t> ids;
  for (auto& p : photos) {
    const fs::path path = app.home() / p.file;
    c.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 1)", p.file,
              lib, path.string(), p.file);
    p.id = c.last_insert_rowid();
    ids.push_back(p.id);
  }
  app.call("ai_enqueue_kind", {{"kinds", {"ocr"}}, {"photoIds", ids}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  json stats;
  while (std::chrono::steady_clock::now() < deadline) {
    stats = app.call("ai_queue_stats");
    const auto finished = stats["done"].get<std::size_t>() + stats["failed"].get<std::size_t>();
    if (stats["pending"] == 0 && stats["running"] == 0 && finished >= photos.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(stats["done"], photos.size()) << stats.dump();

  for (const auto& p : photos) {
    std::vector<std::string> read;
    db::Statement st = c.prepare("SELECT text FROM ocr_text WHERE photo_id = ?1 ORDER BY id");
    st.bind(1, p.id);
    while (st.step()) read.push_back(st.get_text(0));
    std::string all;
    for (const auto& line : read) all += line + "\n";
    if (p.exact) {
      EXPECT_EQ(read, p.lines) << p.file << " read:\n" << all;
    } else {
      for (const auto& line : p.lines)
        for (const auto& word : words_of(line))
          EXPECT_NE(all.find(word), std::string::npos) << p.file << " lacks " << word << "; read:\n" << all;
    }
    for (const auto& line : p.lines) {
      for (const auto& word : words_of(line)) {
        const json found = app.call("search_fts", {{"query", word}});
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const json& f) { return f["id"] == p.id; }))
            << "full-text search for " << word << ": " << found.dump() << "; read:\n" << all;
        const json ranked = app.call("ai_semantic_search", {{"query", lower(word)}});
        EXPECT_TRUE(std::any_of(ranked.begin(), ranked.end(), [&](const json& r) { return r[0] == p.id; }))
            << "semantic search for " << word << ": " << ranked.dump();
      }
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::testkit
