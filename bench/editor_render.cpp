// Editor rendering against a libvips floor doing the same amount of work in
// the same run, on all cores:
//   BM_Preview      render_preview_task of a 12-megapixel JPEG at maxDim 1400
//                   with a record that turns on every stage (a cache miss
//                   each time: the task never looks at the cache)
//   BM_PreviewFloor/int_blur
//                   the same decode (same reduced JPEG scale), the same
//                   resize, then, walking the editor's stage table, one
//                   libvips pass of its kind per active stage (a point
//                   operation per per-pixel stage, a gaussblur of the same
//                   sigma and extent per blur, an affine or mapim resample
//                   per geometric stage), each cast back to 8 bits as our
//                   stages store bytes, then jpegsave Q75 written to a file
//                   as ours is (not flushed: a preview is a cache file)
//   BM_PreviewFloor/float_blur
//                   the same with libvips' float blur path instead of its
//                   integer one
//   BM_FullSize / BM_FullSizeFloor/...: render_edited_file and the same
//                   chains without the resize, written and flushed to disk
//                   as a kept file, as ours is.
// Targets: preview at most 1.2x, full size at most 1.3x the integer-blur floor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <vips/vips8>

#include "editor/edit_params.h"
#include "editor/render.h"
#include "editor/stages.h"
#include "imaging/decode.h"
#include "jpeg_corpus.h"
#include "ratio.h"
#include "util/atomic_file.h"
#include "util/cores.h"

namespace gd = glimmerdeck;
namespace fs = std::filesystem;
using vips::VImage;

namespace {

const fs::path kOut = "/tmp/glimmerdeck-bench-editor";

const char* kRecord =
    R"({"lens_distortion":0.05,"straighten":2.5,"perspective":{"tl":[0.02,0.01],"tr":[0.98,0.0],"br":[1,1],"bl":[0,0.99]},)"
    R"("exposure":0.3,"contrast":0.1,"highlights":-0.2,"shadows":0.2,"temperature":0.1,"saturation":0.1,"vibrance":0.2,)"
    R"("tone_curve":[[0,0.02],[0.5,0.52],[1,0.98]],"levels_in_black":4,"levels_in_gamma":1.1,)"
    R"("hsl":{"hue":[0.1,0,0,0,0,0.2,0,0]},"grade_shadows":{"hue":220,"saturation":0.3},)"
    R"("clarity":0.3,"texture":0.4,"dehaze":0.2,"sharpen":0.5,"sharpen_radius":1.0,"noise_luminance":0.3,)"
    R"("vignette":-0.3,"grain_amount":0.2,"grain_size":0.5,"filter":"warm","filter_intensity":0.5,)"
    R"("masks":[{"kind":"radial","params":[0.5,0.5,0.3,0.3,0.5,false],"adjustments":{"exposure":0.3}}]})";

fs::path source() {
  static fs::path p = gd::bench::jpeg_corpus(1).front();
  return p;
}

// libvips blurs 8-bit images with integer kernels by default; the float path
// is the other floor.
VipsPrecision g_blur_precision = VIPS_PRECISION_INTEGER;

VImage gblur(const VImage& in, double sigma) {
  // Extent 3 sigma like ours: exp(-9/2) is the smallest kernel amplitude kept.
  return in.gaussblur(sigma, VImage::option()->set("precision", g_blur_precision)->set("min_ampl", 0.011));
}

// A mapim resample through a map computed from coordinates (lens distortion,
// perspective).
VImage remap(const VImage& in, double k) {
  VImage xy = VImage::xyz(in.width(), in.height());
  VImage c = xy - std::vector<double>{in.width() / 2.0, in.height() / 2.0};
  VImage r2 = (c * c).bandmean() * (2.0 / (in.width() * in.width() + in.height() * in.height()));
  VImage m = c * (r2 * k + 1) + std::vector<double>{in.width() / 2.0, in.height() / 2.0};
  return in.mapim(m, VImage::option()->set("interpolate", vips::VInterpolate::new_from_name("bilinear")));
}

// One libvips pass of its kind per stage of the render (the editor's own
// stage table), by stage name: a point operation per per-pixel stage, a float
// gaussblur of the same sigma and extent per blur, an affine or mapim
// resample per geometric stage. Stages the record leaves off are skipped as
// the pipeline skips them.
using FloorPass = VImage (*)(const VImage&);
const std::map<std::string_view, FloorPass>& floor_passes() {
  static const std::map<std::string_view, FloorPass> passes = {
      {"lens_distortion", [](const VImage& img) { return remap(img, 0.05); }},
      {"chromatic_aberration", [](const VImage& img) { return remap(img, 0.002); }},
      {"crop", [](const VImage& img) { return img.extract_area(0, 0, img.width() - 1, img.height() - 1); }},
      {"straighten",
       [](const VImage& img) {
         // The rotated canvas is larger; ours keeps the input's size.
         VImage r = img.similarity(VImage::option()->set("angle", 2.5)->set(
             "interpolate", vips::VInterpolate::new_from_name("bilinear")));
         return r.extract_area((r.width() - img.width()) / 2, (r.height() - img.height()) / 2, img.width(),
                               img.height());
       }},
      {"rotate", [](const VImage& img) { return img.rot90(); }},
      {"flip_h", [](const VImage& img) { return img.flip(VIPS_DIRECTION_HORIZONTAL); }},
      {"flip_v", [](const VImage& img) { return img.flip(VIPS_DIRECTION_VERTICAL); }},
      {"perspective", [](const VImage& img) { return remap(img, 0.01); }},
      {"tone",  // sliders, curves, levels
       [](const VImage& img) {
         VImage lut = VImage::identity().linear(0.98, 2).cast(VIPS_FORMAT_UCHAR);
         return img.linear({1.2, 1.2, 1.2}, {3, 3, 3}).cast(VIPS_FORMAT_UCHAR).maplut(lut).maplut(lut);
       }},
      {"hsl", [](const VImage& img) { return img.linear({1.05, 1.0, 0.95}, {0, 0, 0}); }},
      {"color_grade", [](const VImage& img) { return img.linear({1.0, 1.0, 1.02}, {1, 0, 2}); }},
      {"clarity_texture",
       [](const VImage& img) {
         VImage c = img + (img - gblur(img, 8)) * 0.3;
         return c + (c - gblur(c, 0.8)) * 0.24;
       }},
      {"dehaze", [](const VImage& img) { return img + (img - gblur(img, 16)) * 0.2; }},
      {"sharpen", [](const VImage& img) { return img + (img - gblur(img, 1.0)) * 0.5; }},
      {"noise_reduction", [](const VImage& img) { return img * 0.8 + gblur(img, 0.75) * 0.2; }},
      {"vignette", [](const VImage& img) { return img * 0.95; }},
      {"grain", [](const VImage& img) { return img + 2; }},
      {"filter", [](const VImage& img) { return img.linear({1.05, 1.0, 0.97}, {5, 0, -3}); }},
      {"masks", [](const VImage& img) { return img * 1.01; }},
      {"red_eye", [](const VImage& img) { return img; }},     // a few pixels: no pass of its own
      {"heal_spots", [](const VImage& img) { return img; }},  // likewise
  };
  return passes;
}

void floor_chain(VImage img, const gd::editor::EditParams& params, const fs::path& out,
                 gd::util::Durability durability) {
  for (const auto& stage : gd::editor::render_stages()) {
    if (!stage.is_active(params)) continue;
    auto it = floor_passes().find(stage.name);
    if (it == floor_passes().end()) throw std::logic_error("no floor pass for stage " + std::string(stage.name));
    // Bytes between passes, as our stages store them.
    img = it->second(img).cast(VIPS_FORMAT_UCHAR);
    // Where ours runs a stage over the whole image (geometry, blurs) the pass
    // is computed once into memory: a pass that reads its input twice (the
    // unsharp-style blends) would otherwise have libvips compute the chain
    // above it once per read. Ours runs each group of per-pixel stages as one
    // band pass, as libvips fuses point operations.
    if (!stage.rows) img = img.copy_memory();
  }
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".jpg", &buf, &len, VImage::option()->set("Q", 75));
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buf), len);
  try {
    gd::util::write_file_atomic(out, bytes, durability);
  } catch (...) {
    g_free(buf);
    throw;
  }
  g_free(buf);
}

// The floor runs libvips as it runs by default, with its own thread pool, for
// the length of one floor benchmark; our side keeps the one thread per call
// that init_vips sets for production.
struct VipsDefaultPool {
  VipsDefaultPool() { vips_concurrency_set(0); }
  ~VipsDefaultPool() { vips_concurrency_set(1); }
  VipsDefaultPool(const VipsDefaultPool&) = delete;
  VipsDefaultPool& operator=(const VipsDefaultPool&) = delete;
};

void BM_Preview(benchmark::State& st) {
  fs::create_directories(kOut);
  const std::string text = kRecord;
  for (auto _ : st) gd::editor::render_preview_task(source(), text, kOut / "preview.jpg", 1400, 0);
}

void BM_PreviewFloor(benchmark::State& st, VipsPrecision blur) {
  fs::create_directories(kOut);
  const VipsDefaultPool pool;
  g_blur_precision = blur;
  const auto params = gd::editor::parse_edit_params(kRecord);
  const int shrink = gd::imaging::jpeg_shrink_for(source(), 1400, 1050);
  for (auto _ : st) {
    VImage img = VImage::new_from_file(source().c_str(), VImage::option()->set("shrink", shrink));
    img = img.resize(1400.0 / img.width(), VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
    floor_chain(img, params, kOut / "preview-floor.jpg", gd::util::Durability::Cache);
  }
  st.counters["jpeg_shrink"] = shrink;
}

void BM_FullSize(benchmark::State& st) {
  fs::create_directories(kOut);
  const auto params = gd::editor::parse_edit_params(kRecord);
  for (auto _ : st) gd::editor::render_edited_file(source(), params, kOut / "full.jpg", 0);
}

void BM_FullSizeFloor(benchmark::State& st, VipsPrecision blur) {
  fs::create_directories(kOut);
  const VipsDefaultPool pool;
  g_blur_precision = blur;
  const auto params = gd::editor::parse_edit_params(kRecord);
  for (auto _ : st)
    floor_chain(VImage::new_from_file(source().c_str()), params, kOut / "full-floor.jpg", gd::util::Durability::Kept);
}

BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PreviewFloor, int_blur, VIPS_PRECISION_INTEGER)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PreviewFloor, float_blur, VIPS_PRECISION_FLOAT)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FullSizeFloor, int_blur, VIPS_PRECISION_INTEGER)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_FullSizeFloor, float_blur, VIPS_PRECISION_FLOAT)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  gd::imaging::init_vips();
  std::cout << "usable cores " << gd::util::usable_cores() << "\n";
  return gd::bench::run_with_ratios(argc, argv,
                                    {{"BM_Preview", "BM_PreviewFloor/int_blur"},
                                     {"BM_Preview", "BM_PreviewFloor/float_blur"},
                                     {"BM_FullSize", "BM_FullSizeFloor/int_blur"},
                                     {"BM_FullSize", "BM_FullSizeFloor/float_blur"}});
}
