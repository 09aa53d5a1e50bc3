// The stage table: its order, one record per stage that turns on that stage
// alone, and the banded, parallel render against the stages run one after
// the other over the whole image on one thread.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "editor/edit_params.h"
#include "editor/stages.h"
#include "imaging/resize.h"

namespace glimmerdeck::editor {
namespace {

// Ties a stage name to a JSON edit record meant to switch on that stage. The name is a view, which
// is sound here because the table fills it from string literals.
struct StageCase {
  std::string_view stage;
  std::string record;
};

// In pipeline order; tone runs in every render.
const std::vector<StageCase>& stage_cases() {
  // Built on the first call and shared by both tests. The position of an entry matters: the order
  // test compares entry i with stage i, so a new stage needs its record at the same index.
  static const std::vector<StageCase> cases = {
      {"lens_distortion", R"({"lens_distortion":0.2})"},
      {"chromatic_aberration", R"({"chromatic_aberration":0.8})"},
      {"crop", R"({"crop":{"x":17,"y":9,"w":251,"h":203}})"},
      {"straighten", R"({"straighten":3.5})"},
      {"rotate", R"({"rotate":270})"},
      {"flip_h", R"({"flip_h":true})"},
      {"flip_v", R"({"flip_v":true})"},
      {"perspective", R"({"perspective":{"tl":[0.05,0.02],"tr":[0.97,0],"br":[1,1],"bl":[0,0.96]}})"},
      {"tone", R"({"exposure":0.4,"contrast":0.2,"highlights":-0.3,"shadows":0.3,"whites":0.2,"blacks":-0.2,)"
               R"("temperature":0.2,"tint":-0.1,"saturation":0.2,"vibrance":0.3,)"
               R"("tone_curve":[[0,0.03],[0.4,0.45],[1,0.97]],"red_curve":[[0,0],[0.5,0.55],[1,1]],)"
               R"("levels_in_black":6,"levels_in_gamma":1.2,"levels_out_white":250})"},
      {"hsl", R"({"hsl":{"hue":[0.2,0,0.1,0,0,0.3,0,0],"saturation":[0,0.4,0,0,-0.3,0,0,0],)"
              R"("luminance":[0,0,0,0.2,0,0,0,-0.2]}})"},
      {"color_grade", R"({"grade_shadows":{"hue":220,"saturation":0.4},"grade_midtones":{"hue":40,"saturation":0.2,)"
                      R"("luminance":0.1},"grade_highlights":{"hue":60,"saturation":0.3}})"},
      {"clarity_texture", R"({"clarity":0.5,"texture":0.6})"},
      {"dehaze", R"({"dehaze":0.4})"},
      {"sharpen", R"({"sharpen":0.8,"sharpen_radius":1.5})"},
      {"noise_reduction", R"({"noise_luminance":0.5,"noise_color":0.4})"},
      {"vignette", R"({"vignette":-0.6,"vignette_feather":0.3})"},
      {"grain", R"({"grain_amount":0.5,"grain_size":0.6})"},
      {"filter", R"({"filter":"sepia","filter_intensity":0.7})"},
      {"masks", R"({"masks":[{"kind":"radial","params":[0.4,0.5,0.3,0.2,0.5,false],"adjustments":{"exposure":0.5}},)"
                R"({"kind":"linear","params":[0.1,0.1,0.9,0.8,0.6],"adjustments":{"saturation":0.5,"contrast":0.3}},)"
                R"({"kind":"brush","params":{"strokes":[[0.3,0.3,0.05],[0.6,0.7,0.08]],"softness":0.5},)"
                R"("adjustments":{"temperature":0.4}}]})"},
      {"red_eye", R"({"red_eye":[[40,50,12],[200,100,9]]})"},
      {"heal_spots", R"({"heal_spots":[[60,60,10,120,80],[150,40,7,30,200]]})"},
  };
  return cases;
}

// Every stage of `p` on the whole image in turn, on one thread.
Image one_stage_at_a_time(const Image& src, const EditParams& p) {
  // An arena of one slot keeps TBB loops inside the stages on the calling thread, so the reference
  // image cannot depend on how work is split between threads.
  tbb::task_arena single(1);
  Image img;
  single.execute([&] {
    // varied() makes three-channel images, so the conversion to RGBA comes before the first stage.
    // After that each active stage changes img in place and hands it to the next one.
    img = imaging::to_rgba(src);
    for (const Stage& stage : render_stages())
      if (stage.is_active(p)) stage.apply(img, p);
  });
  return img;
}

// Red ramps across, green ramps down and blue is noise from a fixed seed, so two calls with the
// same size give the same pixels and a misplaced row or column shows up in the comparison.
Image varied(std::uint32_t w, std::uint32_t h) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(11);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = static_cast<std::uint8_t>((x * 255) / w);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      // The generator advances for every pixel, including those the patch line overwrites, so
      // changing the patches leaves the noise elsewhere as it was.
      p[2] = static_cast<std::uint8_t>(rng() & 255);
      // Patches are 23 by 17 pixels and recur every fifth step: in the top row x = 0 to 22 is a
      // patch, and the next starts at x = 115, where 115 / 23 = 5.
      if ((x / 23 + y / 17) % 5 == 0) p[0] = 230, p[1] = p[2] = 40;  // reddish patches for red-eye
    }
  return img;
}

// Checks each record against every stage, not just its own, so a record that also wakes a
// neighbouring stage fails here.
TEST(StageTable, OrderAndOneRecordPerStage) {
  const auto stages = render_stages();
  const auto& cases = stage_cases();
  // Fatal on purpose: the loop below indexes cases with positions taken from stages.
  ASSERT_EQ(stages.size(), cases.size());
  for (std::size_t i = 0; i < stages.size(); ++i) EXPECT_EQ(stages[i].name, cases[i].stage) << i;
  for (const auto& c : cases) {
    const EditParams p = parse_edit_params(c.record);
    for (const Stage& stage : stages)
      EXPECT_EQ(stage.is_active(p), stage.name == c.stage || stage.name == "tone") << c.stage << " / " << stage.name;
  }
  const EditParams none = parse_edit_params("{}");
  for (const Stage& stage : stages) EXPECT_EQ(stage.is_active(none), stage.name == "tone") << stage.name;
}

TEST(StageTable, BandedParallelRenderIsTheOneStageAtATimeRender) {
  // Odd sizes, so neither bands nor grain cells divide them evenly.
  const Image src = varied(301, 263);
  // Collects the members of the single records into one JSON object, so the last renders run many
  // stages together. No two records share a top-level key, so joining them creates no duplicates.
  std::string all = "{";
  for (const auto& c : stage_cases()) {
    SCOPED_TRACE(c.stage);
    const EditParams p = parse_edit_params(c.record);
    const Image want = one_stage_at_a_time(src, p);
    const Image got = apply_edit_params(src, p);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == want.pixels);
    if (c.stage != "rotate" && c.stage != "crop") {  // the spots' pixel positions assume the full frame
      // A length of 1 means only the opening brace is there, so the first record gets no comma
      // before it.
      if (all.size() > 1) all += ",";
      // Strips the outer braces: {"flip_h":true} adds "flip_h":true.
      all += c.record.substr(1, c.record.size() - 2);
    }
  }
  all += "}";
  const EditParams p = parse_edit_params(all);
  // This one-thread result for the joined record also serves as the reference for every arena size
  // below.
  const Image want = one_stage_at_a_time(src, p);
  const Image got = apply_edit_params(src, p);
  ASSERT_EQ(got.width, want.width);
  EXPECT_TRUE(got.pixels == want.pixels) << all;
  // Pools of other sizes cut the rows into other bands; a tall, narrow
  // image has enough rows for the cuts to differ.
  const Image tall = varied(23, 2111);
  const Image tall_want = one_stage_at_a_time(tall, p);
  for (int threads : {2, 3, 7}) {
    tbb::task_arena arena(threads);
    Image banded, tall_banded;
    // Running the renders inside execute limits their TBB loops to this arena's concurrency
    // instead of the default one.
    arena.execute([&] {
      banded = apply_edit_params(src, p);
      tall_banded = apply_edit_params(tall, p);
    });
    EXPECT_TRUE(banded.pixels == want.pixels) << threads << " threads";
    EXPECT_TRUE(tall_banded.pixels == tall_want.pixels) << threads << " threads, tall image";
  }
}

}  // namespace
}  // namespace glimmerdeck::editor
