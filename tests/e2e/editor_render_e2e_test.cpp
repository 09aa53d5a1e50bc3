// Editor previews and analyses through the real program: photos made of
// uniform patches rendered with per-pixel records, compared patch by patch
// with colours computed independently (tests/fixtures/editor).
#include <gtest/gtest.h>

#include <fstream>

#include <vips/vips8>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Size of one patch; the whole picture is 160 × 120. Sampling a patch at its centre stays 40
// pixels from its sides and 30 from its top and bottom, clear of blending at the borders.
constexpr int kPatchW = 80, kPatchH = 60;

// A lossless 2 × 2 grid of flat patches, colours in reading order.
void write_patches(const fs::path& p, const json& colours) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  std::vector<std::uint8_t> px(static_cast<std::size_t>(2 * kPatchW) * 2 * kPatchH * 3);
  for (int y = 0; y < 2 * kPatchH; ++y)
    for (int x = 0; x < 2 * kPatchW; ++x) {
      // Integer division turns a pixel into its patch number: (100, 70) gives 1 * 2 + 1 = 3, the
      // bottom right patch.
      const auto& c = colours[(y / kPatchH) * 2 + x / kPatchW];
      for (int ch = 0; ch < 3; ++ch) px[(static_cast<std::size_t>(y) * 2 * kPatchW + x) * 3 + ch] = c[ch].get<int>();
    }
  // vips does not copy this memory, so px has to outlive the save, which runs within the same
  // statement.
  vips::VImage::new_from_memory(px.data(), px.size(), 2 * kPatchW, 2 * kPatchH, 3, VIPS_FORMAT_UCHAR)
      .pngsave(p.c_str());
}

TEST(EditorRenderE2e, PreviewsMatchIndependentColoursAndAnalysesAnswer) {
  std::ifstream in(std::string(GD_SOURCE_DIR) + "/tests/fixtures/editor/expected_patches.json");
  ASSERT_TRUE(in);
  const json fixture = json::parse(in);
  TempDir files;
  write_patches(files.path() / "patches.png", fixture["colours"]);

  E2eApp app;
  // The answer is not needed; the call makes sure the program has set up its database before the
  // test opens it.
  app.call("get_thumbs_root");
  db::Connection conn(app.db_path());
  db::prepare_connection(conn);
  const auto library = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
  // The photo is registered by a direct insert, so no import or scan is involved.
  conn.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('u1', ?1, ?2, 'p.png', 1)",
               library, (files.path() / "patches.png").string());
  const auto photo = conn.last_insert_rowid();

  for (const auto& c : fixture["cases"]) {
    const std::string params = c["params"];
    SCOPED_TRACE(params);
    // A limit of 1400 is far above the picture's size, and the preview still comes out at 160 ×
    // 120: it is not enlarged.
    const json answer = app.call("editor_render_preview", {{"photoId", photo}, {"paramsJson", params}, {"maxDim", 1400}});
    const fs::path preview = answer.get<std::string>();
    EXPECT_EQ(preview.parent_path().filename(), "preview");
    vips::VImage img = vips::VImage::new_from_file(preview.c_str());
    ASSERT_EQ(img.width(), 2 * kPatchW);
    ASSERT_EQ(img.height(), 2 * kPatchH);
    for (int i = 0; i < 4; ++i) {
      // Centre of patch i: for i = 3 that is (120, 90).
      const int cx = (i % 2) * kPatchW + kPatchW / 2, cy = (i / 2) * kPatchH + kPatchH / 2;
      const auto got = img.getpoint(cx, cy);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(got[ch], c["out"][i][ch].get<int>(), 3) << "patch " << i << " channel " << ch;
    }
    // The same request again answers the same file.
    EXPECT_EQ(app.call("editor_render_preview", {{"photoId", photo}, {"paramsJson", params}, {"maxDim", 1400}}),
              answer);
  }

  // Malformed parameters have to fail with the position of the error in the text, not fall back to
  // a plain preview.
  const std::string bad =
      app.call_err("editor_render_preview", {{"photoId", photo}, {"paramsJson", "{\"exposure\":}"}, {"maxDim", 64}});
  EXPECT_EQ(bad.rfind("JSON error", 0), 0u) << bad;
  EXPECT_NE(bad.find("at line 1 column"), std::string::npos) << bad;
  EXPECT_EQ(app.call_err("editor_histogram", {{"photoId", 77}}), "Database error: Query returned no rows");

  const auto hist = app.call_ordered("editor_histogram", {{"photoId", photo}});
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist.begin().key(), "red");
  // Each pixel falls into one luminance bin, so the sum of the bins gives the size of the picture
  // that was analysed: the scale is 400 / 160 = 2.5, which makes 400 × 300.
  std::uint64_t total = 0;
  for (const auto& v : hist["luminance"]) total += v.get<std::uint64_t>();
  EXPECT_EQ(total, 400u * 300u);  // 160 × 120 enlarged to fit 400 × 400

  const json proposal = app.call("editor_auto_enhance", {{"photoId", photo}});
  ASSERT_TRUE(proposal.is_string());
  // The answer is itself JSON text inside a string, hence the second parse.
  const json record = json::parse(proposal.get<std::string>());
  EXPECT_EQ(record.size(), 48u);
  EXPECT_EQ(record["contrast"], 0.1);
}

}  // namespace
}  // namespace glimmerdeck::testkit
