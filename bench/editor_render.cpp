// Editor rendering against a libvips floor doing the same amount of work in
// the same run, on all cores:
//   BM_Preview      render_preview_task of a 12-megapixel JPEG at maxDim 1400
//                   with a record that turns on every stage (a cache miss
//                   each time: the task never looks at the cache)
//   BM_PreviewFloor/int_blur
//                   the same decode (same reduced JPEG scale), the same
//                   resize, then, walking the floor's own stage list (its
//                   own on/off tests; the program stops before any run when
//                   the editor's table differs from it), one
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
//   BM_Stage/<stage> / BM_StageFloor/<stage>
//                   one stage alone on the decoded full-size image in memory
//                   (RGBA, as the pipeline holds it), against libvips doing
//                   that stage's own per-pixel work: the same formulas, maps,
//                   blur sigmas and tables, from the same record, bytes out.
// Every benchmark reports cores_busy, the process CPU time over the wall time
// of its timed part (how many of the allowed cores the work keeps busy), and
// runnable_threads, the same without the machine's other load (below).
// Targets: preview at most 1.2x, full size at most 1.3x the integer-blur
// floor; each stage at most 1.5x its floor; cores_busy of the preview and the
// full-size render at least half the usable cores.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <variant>
#include <vector>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <vips/vips8>

#include "editor/edit_params.h"
#include "editor/render.h"
#include "editor/stages.h"
#include "imaging/decode.h"
#include "imaging/resize.h"
#include "jpeg_corpus.h"
#include "ratio.h"
#include "file_safety/atomic_file.h"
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

// kRecord plus the stages it leaves off, sized for the 4000 x 3000 corpus file:
// every stage of the table has a value here.
const char* kEveryStage =
    R"({"lens_distortion":0.05,"chromatic_aberration":0.5,"crop":{"x":100,"y":80,"w":3700,"h":2800},)"
    R"("straighten":2.5,"rotate":90,"flip_h":true,"flip_v":true,)"
    R"("perspective":{"tl":[0.02,0.01],"tr":[0.98,0.0],"br":[1,1],"bl":[0,0.99]},)"
    R"("exposure":0.3,"contrast":0.1,"highlights":-0.2,"shadows":0.2,"temperature":0.1,"saturation":0.1,"vibrance":0.2,)"
    R"("tone_curve":[[0,0.02],[0.5,0.52],[1,0.98]],"levels_in_black":4,"levels_in_gamma":1.1,)"
    R"("hsl":{"hue":[0.1,0,0,0,0,0.2,0,0]},"grade_shadows":{"hue":220,"saturation":0.3},)"
    R"("clarity":0.3,"texture":0.4,"dehaze":0.2,"sharpen":0.5,"sharpen_radius":1.0,"noise_luminance":0.3,)"
    R"("vignette":-0.3,"grain_amount":0.2,"grain_size":0.5,"filter":"warm","filter_intensity":0.5,)"
    R"("masks":[{"kind":"radial","params":[0.5,0.5,0.3,0.3,0.5,false],"adjustments":{"exposure":0.3}}],)"
    R"("red_eye":[[2000,1500,40]],"heal_spots":[[1000,1000,30,1200,1100]]})";

// Process CPU time over wall time across the timed parts of a benchmark
// (cores_busy). On a machine that other work keeps busy that figure is held
// down by the cores this process is granted, so a sampler also counts, every
// millisecond, this process's threads that are running or waiting for a core
// (state R in /proc): runnable_threads, the cores the work would keep busy
// given them.
class CoresBusy {
 public:
  void start() {
    cpu0_ = cpu_seconds();
    wall0_ = wall_seconds();
    sampling_ = true;
    sampler_ = std::thread([this] {
      const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
      while (sampling_.load()) {
        int running = 0;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
          if (task.path().filename() == std::to_string(self)) continue;
          std::ifstream stat(task.path() / "stat");
          std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
          const auto paren = text.rfind(')');
          if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'R') ++running;
        }
        runnable_ += running;
        ++samples_;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop() {
    cpu_ += cpu_seconds() - cpu0_;
    wall_ += wall_seconds() - wall0_;
    sampling_ = false;
    sampler_.join();
  }
  void report(benchmark::State& st) const {
    if (wall_ > 0) st.counters["cores_busy"] = cpu_ / wall_;
    if (samples_ > 0) st.counters["runnable_threads"] = static_cast<double>(runnable_) / static_cast<double>(samples_);
  }

 private:
  static double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  static double wall_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  double cpu0_ = 0, wall0_ = 0, cpu_ = 0, wall_ = 0;
  std::atomic<bool> sampling_{false};
  std::thread sampler_;
  long long runnable_ = 0, samples_ = 0;
};

// Runs `body` once per iteration with its CPU and wall time counted.
template <class Fn>
void timed_loop(benchmark::State& st, Fn&& body) {
  CoresBusy busy;
  for (auto _ : st) {
    busy.start();
    body();
    busy.stop();
  }
  busy.report(st);
}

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

// The floor's own list of the render's stages, in the order the editor
// runs them, each with its own test of whether the record turns it on
// (written here from the record's fields, not taken from the editor), whether
// ours runs it as a per-pixel row pass, and one libvips pass of its kind: a
// point operation per per-pixel stage, a float gaussblur of the same sigma
// and extent per blur, an affine or mapim resample per geometric stage.
// check_stage_lists() holds the editor's table to this list, so a stage the
// editor drops, reorders or wrongly marks off cannot vanish from both sides.
using FloorPass = VImage (*)(const VImage&);
bool on(float v) { return std::fabs(v) > 0.001f; }
struct FloorStage {
  std::string_view name;
  bool (*active)(const gd::editor::EditParams& p);
  bool per_pixel;
  FloorPass pass;
};
const std::vector<FloorStage>& floor_stages() {
  using P = gd::editor::EditParams;
  static const std::vector<FloorStage> stages = {
      {"lens_distortion", [](const P& p) { return on(p.lens_distortion); }, false,
       [](const VImage& img) { return remap(img, 0.05); }},
      {"chromatic_aberration", [](const P& p) { return on(p.chromatic_aberration); }, false,
       [](const VImage& img) { return remap(img, 0.002); }},
      {"crop", [](const P& p) { return p.crop.has_value(); }, false,
       [](const VImage& img) { return img.extract_area(0, 0, img.width() - 1, img.height() - 1); }},
      {"straighten", [](const P& p) { return on(p.straighten); }, false,
       [](const VImage& img) {
         // The rotated canvas is larger; ours keeps the input's size.
         VImage r = img.similarity(VImage::option()->set("angle", 2.5)->set(
             "interpolate", vips::VInterpolate::new_from_name("bilinear")));
         return r.extract_area((r.width() - img.width()) / 2, (r.height() - img.height()) / 2, img.width(),
                               img.height());
       }},
      {"rotate", [](const P& p) { return p.rotate == 90 || p.rotate == 180 || p.rotate == 270; }, false,
       [](const VImage& img) { return img.rot90(); }},
      {"flip_h", [](const P& p) { return p.flip_h; }, false,
       [](const VImage& img) { return img.flip(VIPS_DIRECTION_HORIZONTAL); }},
      {"flip_v", [](const P& p) { return p.flip_v; }, false,
       [](const VImage& img) { return img.flip(VIPS_DIRECTION_VERTICAL); }},
      {"perspective", [](const P& p) { return p.perspective.has_value(); }, false,
       [](const VImage& img) { return remap(img, 0.01); }},
      {"tone", [](const P&) { return true; }, true,  // sliders, curves, levels; its rounding is in every render
       [](const VImage& img) {
         VImage lut = VImage::identity().linear(0.98, 2).cast(VIPS_FORMAT_UCHAR);
         return img.linear({1.2, 1.2, 1.2}, {3, 3, 3}).cast(VIPS_FORMAT_UCHAR).maplut(lut).maplut(lut);
       }},
      {"hsl",
       [](const P& p) {
         if (!p.hsl) return false;
         for (int i = 0; i < 8; ++i)
           if (on(p.hsl->hue[i]) || on(p.hsl->saturation[i]) || on(p.hsl->luminance[i])) return true;
         return false;
       },
       true, [](const VImage& img) { return img.linear({1.05, 1.0, 0.95}, {0, 0, 0}); }},
      {"color_grade",
       [](const P& p) { return p.grade_shadows || p.grade_midtones || p.grade_highlights; }, true,
       [](const VImage& img) { return img.linear({1.0, 1.0, 1.02}, {1, 0, 2}); }},
      {"clarity_texture", [](const P& p) { return on(p.clarity) || on(p.texture); }, false,
       [](const VImage& img) {
         VImage c = img + (img - gblur(img, 8)) * 0.3;
         return c + (c - gblur(c, 0.8)) * 0.24;
       }},
      {"dehaze", [](const P& p) { return on(p.dehaze); }, false,
       [](const VImage& img) { return img + (img - gblur(img, 16)) * 0.2; }},
      {"sharpen", [](const P& p) { return p.sharpen > 0.001f; }, false,
       [](const VImage& img) { return img + (img - gblur(img, 1.0)) * 0.5; }},
      {"noise_reduction", [](const P& p) { return p.noise_luminance > 0.001f || p.noise_color > 0.001f; }, false,
       [](const VImage& img) { return img * 0.8 + gblur(img, 0.75) * 0.2; }},
      {"vignette", [](const P& p) { return on(p.vignette); }, true, [](const VImage& img) { return img * 0.95; }},
      {"grain", [](const P& p) { return p.grain_amount > 0.001f; }, true, [](const VImage& img) { return img + 2; }},
      {"filter", [](const P& p) { return p.filter.has_value(); }, true,
       [](const VImage& img) { return img.linear({1.05, 1.0, 0.97}, {5, 0, -3}); }},
      {"masks", [](const P& p) { return !p.masks.empty(); }, true, [](const VImage& img) { return img * 1.01; }},
      // A few pixels each: no pass of their own.
      {"red_eye", [](const P& p) { return !p.red_eye.empty(); }, false, [](const VImage& img) { return img; }},
      {"heal_spots", [](const P& p) { return !p.heal_spots.empty(); }, false, [](const VImage& img) { return img; }},
  };
  return stages;
}

// The editor's stage table must be the floor's list: the same names in the
// same order, run per pixel where the floor's are, and on for exactly the
// stages the floor's tests turn on for each record the benchmark renders.
// Throws naming the first difference.
void check_stage_lists(const std::vector<const char*>& records) {
  const auto editor = gd::editor::render_stages();
  const auto& floor = floor_stages();
  for (std::size_t i = 0; i < std::max(editor.size(), floor.size()); ++i) {
    const std::string_view e = i < editor.size() ? editor[i].name : "(none)";
    const std::string_view f = i < floor.size() ? floor[i].name : "(none)";
    if (e != f)
      throw std::logic_error("stage " + std::to_string(i) + " is " + std::string(e) + " in the editor, " +
                             std::string(f) + " in the floor");
    if ((editor[i].rows != nullptr) != floor[i].per_pixel)
      throw std::logic_error("stage " + std::string(e) + " runs per pixel on one side only");
    for (const char* text : records) {
      const auto params = gd::editor::parse_edit_params(text);
      if (editor[i].is_active(params) != floor[i].active(params))
        throw std::logic_error("stage " + std::string(e) + " is " +
                               (floor[i].active(params) ? "off in the editor, on in the floor"
                                                        : "on in the editor, off in the floor") +
                               " for a benchmark record");
    }
  }
}

void floor_chain(VImage img, const gd::editor::EditParams& params, const fs::path& out,
                 gd::file_safety::Durability durability) {
  for (const auto& stage : floor_stages()) {
    if (!stage.active(params)) continue;
    // Bytes between passes, as our stages store them.
    img = stage.pass(img).cast(VIPS_FORMAT_UCHAR);
    // Where ours runs a stage over the whole image (geometry, blurs) the pass
    // is computed once into memory: a pass that reads its input twice (the
    // unsharp-style blends) would otherwise have libvips compute the chain
    // above it once per read. Ours runs each group of per-pixel stages as one
    // band pass, as libvips fuses point operations.
    if (!stage.per_pixel) img = img.copy_memory();
  }
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(".jpg", &buf, &len, VImage::option()->set("Q", 75));
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buf), len);
  try {
    gd::file_safety::write_file_atomic(out, bytes, durability);
  } catch (...) {
    g_free(buf);
    throw;
  }
  g_free(buf);
}

// The floor runs libvips with a thread pool of its own, one thread per usable
// core, for the length of one floor benchmark; our side keeps the one thread
// per call that init_vips sets for production. (The count is set outright:
// once a count was set, vips_concurrency_set(0) keeps it.)
struct VipsDefaultPool {
  VipsDefaultPool() { vips_concurrency_set(static_cast<int>(gd::util::usable_cores())); }
  ~VipsDefaultPool() { vips_concurrency_set(1); }
  VipsDefaultPool(const VipsDefaultPool&) = delete;
  VipsDefaultPool& operator=(const VipsDefaultPool&) = delete;
};

void BM_Preview(benchmark::State& st) {
  fs::create_directories(kOut);
  const std::string text = kRecord;
  timed_loop(st, [&] { gd::editor::render_preview_task(source(), text, kOut / "preview.jpg", 1400, 0); });
}

void BM_PreviewFloor(benchmark::State& st, VipsPrecision blur) {
  fs::create_directories(kOut);
  const VipsDefaultPool pool;
  g_blur_precision = blur;
  const auto params = gd::editor::parse_edit_params(kRecord);
  const int shrink = gd::imaging::jpeg_shrink_for(source(), 1400, 1050);
  timed_loop(st, [&] {
    VImage img = VImage::new_from_file(source().c_str(), VImage::option()->set("shrink", shrink));
    img = img.resize(1400.0 / img.width(), VImage::option()->set("kernel", VIPS_KERNEL_LINEAR));
    floor_chain(img, params, kOut / "preview-floor.jpg", gd::file_safety::Durability::Cache);
  });
  st.counters["jpeg_shrink"] = shrink;
}

void BM_FullSize(benchmark::State& st) {
  fs::create_directories(kOut);
  const auto params = gd::editor::parse_edit_params(kRecord);
  timed_loop(st, [&] { gd::editor::render_edited_file(source(), params, kOut / "full.jpg", 0); });
}

void BM_FullSizeFloor(benchmark::State& st, VipsPrecision blur) {
  fs::create_directories(kOut);
  const VipsDefaultPool pool;
  g_blur_precision = blur;
  const auto params = gd::editor::parse_edit_params(kRecord);
  timed_loop(st, [&] {
    floor_chain(VImage::new_from_file(source().c_str()), params, kOut / "full-floor.jpg", gd::file_safety::Durability::Kept);
  });
}

// --- one stage at a time ----------------------------------------------------

using gd::editor::EditParams;

const EditParams& every_stage() {
  static const EditParams p = gd::editor::parse_edit_params(kEveryStage);
  return p;
}

// The decoded full-size file as the pipeline holds it.
const gd::imaging::Image& stage_input() {
  static const gd::imaging::Image img = gd::imaging::to_rgba(gd::imaging::decode_file(source()));
  return img;
}

VImage stage_input_vips() {
  const auto& img = stage_input();
  return VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(),
                                 static_cast<int>(img.width), static_cast<int>(img.height), 4, VIPS_FORMAT_UCHAR);
}

VImage clamp(const VImage& x, double lo, double hi) { return (x < lo).ifthenelse(lo, (x > hi).ifthenelse(hi, x)); }
VImage larger(const VImage& a, const VImage& b) { return (a > b).ifthenelse(a, b); }
VImage smaller(const VImage& a, const VImage& b) { return (a < b).ifthenelse(a, b); }
VImage luma(const VImage& rgb, double r = 0.2126, double g = 0.7152, double b = 0.0722) {
  return rgb.recomb(VImage::new_matrixv(3, 1, r, g, b));
}
VImage band_max(const VImage& rgb) { return larger(larger(rgb[0], rgb[1]), rgb[2]); }
VImage band_min(const VImage& rgb) { return smaller(smaller(rgb[0], rgb[1]), rgb[2]); }
VImage rgb_of(const VImage& img) { return img.extract_band(0, VImage::option()->set("n", 3)).cast(VIPS_FORMAT_FLOAT); }
// Colour bands back to bytes (truncated and clipped, as ours stores) beside the alpha.
VImage with_alpha(const VImage& rgb, const VImage& img) { return rgb.cast(VIPS_FORMAT_UCHAR).bandjoin(img[3]); }
VImage bilinear_map(const VImage& img, const VImage& map) {
  return img.mapim(map, VImage::option()->set("interpolate", vips::VInterpolate::new_from_name("bilinear")));
}
VImage xy_of(const VImage& img) { return VImage::xyz(img.width(), img.height()).cast(VIPS_FORMAT_FLOAT); }
// A 256-entry table per colour band as a libvips LUT image.
VImage lut_image(const std::vector<std::array<std::uint8_t, 256>>& bands) {
  std::vector<std::uint8_t> mem(256 * bands.size());
  for (std::size_t i = 0; i < 256; ++i)
    for (std::size_t b = 0; b < bands.size(); ++b) mem[i * bands.size() + b] = bands[b][i];
  return VImage::new_from_memory(mem.data(), mem.size(), 256, 1, static_cast<int>(bands.size()), VIPS_FORMAT_UCHAR)
      .copy_memory();
}
// The colour bands as bytes: blurs run on bytes, as ours does (and as
// libvips' integer path needs).
VImage rgb_bytes(const VImage& img) { return img.extract_band(0, VImage::option()->set("n", 3)); }
VImage unsharp(const VImage& bytes, double sigma, double amount) {
  VImage v = bytes.cast(VIPS_FORMAT_FLOAT);
  return v + (v - gblur(bytes, sigma)) * amount;
}

using StageFloor = VImage (*)(const VImage& img, const EditParams& p);
const std::map<std::string_view, StageFloor>& stage_floors() {
  static const std::map<std::string_view, StageFloor> floors = {
      {"lens_distortion",
       [](const VImage& img, const EditParams& p) {
         const double cx = img.width() / 2.0, cy = img.height() / 2.0, r2 = cx * cx + cy * cy;
         VImage c = xy_of(img) - std::vector<double>{cx, cy};
         VImage f = (c * c).recomb(VImage::new_matrixv(2, 1, 1.0, 1.0)) * (p.lens_distortion / r2) + 1;
         return bilinear_map(img, c * f + std::vector<double>{cx, cy});
       }},
      {"chromatic_aberration",
       [](const VImage& img, const EditParams& p) {
         const double s = p.chromatic_aberration * 0.005, cx = img.width() / 2.0, cy = img.height() / 2.0;
         VImage c = xy_of(img) - std::vector<double>{cx, cy};
         VImage red = bilinear_map(img[0], c * (1 - s) + std::vector<double>{cx, cy});
         VImage blue = bilinear_map(img[2], c * (1 + s) + std::vector<double>{cx, cy});
         return VImage::bandjoin({red, img[1], blue, img[3]});
       }},
      {"crop",
       [](const VImage& img, const EditParams& p) {
         return img.extract_area(static_cast<int>(p.crop->x), static_cast<int>(p.crop->y), static_cast<int>(p.crop->w),
                                 static_cast<int>(p.crop->h));
       }},
      {"straighten",
       [](const VImage& img, const EditParams& p) {
         VImage r = img.similarity(VImage::option()->set("angle", static_cast<double>(p.straighten))->set(
             "interpolate", vips::VInterpolate::new_from_name("bilinear")));
         return r.extract_area((r.width() - img.width()) / 2, (r.height() - img.height()) / 2, img.width(),
                               img.height());
       }},
      {"rotate", [](const VImage& img, const EditParams&) { return img.rot90(); }},
      {"flip_h", [](const VImage& img, const EditParams&) { return img.flip(VIPS_DIRECTION_HORIZONTAL); }},
      {"flip_v", [](const VImage& img, const EditParams&) { return img.flip(VIPS_DIRECTION_VERTICAL); }},
      {"perspective",
       [](const VImage& img, const EditParams& p) {
         const auto m = gd::editor::solve_homography(*p.perspective, static_cast<float>(img.width()),
                                                     static_cast<float>(img.height()));
         VImage uvd = xy_of(img).bandjoin_const({1.0}).recomb(
             VImage::new_matrixv(3, 3, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], 1.0));
         return bilinear_map(img, uvd.extract_band(0, VImage::option()->set("n", 2)) / uvd[2]);
       }},
      {"tone",
       [](const VImage& img, const EditParams& p) {
         VImage v = rgb_of(img) * (std::exp2(std::clamp(p.exposure, -2.0f, 2.0f)) / 255.0);
         if (p.contrast != 0) v = v * (1 + p.contrast) + 0.5 * -p.contrast;
         VImage l = luma(v);
         if (p.highlights != 0) v = v * (larger(l * 2 - 1, l * 0) * p.highlights + 1);
         if (p.shadows != 0) v = v * (larger(1 - l * 2, l * 0) * p.shadows + 1);
         if (p.whites != 0) v = v * (clamp((l - 0.75) * 4, 0, 1) * (0.5 * p.whites) + 1);
         if (p.blacks != 0) v = v * (clamp((0.25 - l) * 4, 0, 1) * (0.5 * p.blacks) + 1);
         v = v + std::vector<double>{0.1 * p.temperature - 0.04 * p.tint, 0.08 * p.tint, -0.1 * p.temperature - 0.04 * p.tint};
         if (p.saturation != 0 || p.vibrance != 0) {
           VImage l2 = luma(v), mx = band_max(v), mn = band_min(v);
           VImage sig = (mx > 0).ifthenelse((mx - mn) / larger(mx, mx * 0 + 1e-4), 0.0);
           v = (v - l2) * ((1 - sig) * p.vibrance + (1 + p.saturation)) + l2;
         }
         v = (clamp(v, 0, 1) * 255 + 0.5).cast(VIPS_FORMAT_UCHAR);
         // Curves and levels folded into one table per band.
         std::array<std::uint8_t, 256> id{};
         for (int i = 0; i < 256; ++i) id[i] = static_cast<std::uint8_t>(i);
         std::vector<std::array<std::uint8_t, 256>> luts(3, id);
         const auto curve = p.tone_curve ? std::optional(gd::editor::build_curve_lut(*p.tone_curve)) : std::nullopt;
         const auto levels = gd::editor::levels_lut(p.levels_in_black, p.levels_in_gamma, p.levels_in_white,
                                                    p.levels_out_black, p.levels_out_white);
         for (auto& t : luts)
           for (auto& x : t) {
             if (curve) x = (*curve)[x];
             if (levels) x = (*levels)[x];
           }
         return v.maplut(lut_image(luts)).bandjoin(img[3]);
       }},
      {"hsl",
       [](const VImage& img, const EditParams& p) {
         // Hue, saturation and value by libvips' own conversion; the band
         // weights by a table on the hue.
         VImage hsv = img.extract_band(0, VImage::option()->set("n", 3))
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
                          .colourspace(VIPS_INTERPRETATION_HSV);
         constexpr float kCentres[8] = {0, 30, 60, 120, 180, 240, 270, 300};
         std::array<std::uint8_t, 256> shift{}, sat{}, lum{};
         for (int i = 0; i < 256; ++i) {
           const float h = i * 360.0f / 256.0f;
           float lf = 1, sf = 1, hs = 0, ws = 0;
           for (int b = 0; b < 8; ++b) {
             const float d = std::fmod(std::fabs(h - kCentres[b]), 360.0f), dist = d > 180 ? 360 - d : d;
             if (dist >= 45) continue;
             const float w = 1 - dist / 45;
             lf *= 1 + p.hsl->luminance[b] * w;
             sf *= 1 + p.hsl->saturation[b] * w;
             hs += 30 * p.hsl->hue[b] * w;
             ws += w;
           }
           shift[i] = static_cast<std::uint8_t>(std::lround(i + (ws > 0 ? hs / ws : 0) * 256 / 360) & 255);
           sat[i] = static_cast<std::uint8_t>(std::clamp(sf * 128.0f, 0.0f, 255.0f));
           lum[i] = static_cast<std::uint8_t>(std::clamp(lf * 128.0f, 0.0f, 255.0f));
         }
         VImage f = hsv[0].maplut(lut_image({shift, sat, lum}));
         VImage out = VImage::bandjoin({f[0], hsv[1] * f[1] / 128, hsv[2] * f[2] / 128})
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_HSV))
                          .colourspace(VIPS_INTERPRETATION_sRGB);
         return out.bandjoin(img[3]);
       }},
      {"color_grade",
       [](const VImage& img, const EditParams& p) {
         auto off = [](const std::optional<gd::editor::ColorGrade>& g) {
           const auto o = g ? gd::editor::grade_offset(*g) : std::array<float, 3>{};
           return std::vector<double>{o[0], o[1], o[2]};
         };
         VImage v = rgb_of(img) / 255, y = luma(v);
         VImage ws = clamp(1.5 - y * 2, 0, 1), wh = clamp(y * 2 - 0.5, 0, 1), wm = clamp(1 - (y - 0.5).abs() * 4, 0, 1);
         v = v + ws * off(p.grade_shadows) + wm * off(p.grade_midtones) + wh * off(p.grade_highlights);
         return with_alpha(clamp(v, 0, 1) * 255, img);
       }},
      {"clarity_texture",
       [](const VImage& img, const EditParams& p) {
         VImage v = rgb_of(img), q = gblur(rgb_bytes(img), 8);
         VImage w = 1 - (luma(v) - 128).abs() / 128;
         v = clamp(v + (v - q) * w * (p.clarity * 1.2), 0, 255).cast(VIPS_FORMAT_UCHAR);
         return with_alpha(unsharp(v, 0.8, 0.6 * p.texture), img);
       }},
      {"dehaze",
       [](const VImage& img, const EditParams& p) {
         VImage v = rgb_of(img), q = gblur(rgb_bytes(img), 16), mx = band_max(v), mn = band_min(v);
         VImage u = clamp(1 - (mx > 0).ifthenelse((mx - mn) / larger(mx, mx * 0 + 0.001), 0.0), 0, 1) * p.dehaze;
         return with_alpha(v + (v - q) * u * 1.4 + u * 6, img);
       }},
      {"sharpen",
       [](const VImage& img, const EditParams& p) {
         return with_alpha(unsharp(rgb_bytes(img), std::fmax(p.sharpen_radius, 0.5f), p.sharpen), img);
       }},
      {"noise_reduction",
       [](const VImage& img, const EditParams& p) {
         const double nl = p.noise_luminance, nc = p.noise_color;
         VImage v = rgb_of(img), q = gblur(rgb_bytes(img), std::fmax(2.5 * std::fmax(nl, nc), 0.3));
         VImage y = luma(v, 0.299, 0.587, 0.114), yb = luma(q, 0.299, 0.587, 0.114);
         VImage dr = v[0] - y, db = v[2] - y;
         VImage dr2 = dr + ((q[0] - yb) - dr) * nc, db2 = db + ((q[2] - yb) - db) * nc;
         VImage y2 = y + (yb - y) * (nl * 0.6);
         VImage g = y2 - (dr2 * 0.299 + db2 * 0.114) / 0.587;
         return with_alpha(clamp(VImage::bandjoin({y2 + dr2, g, y2 + db2}), 0, 255), img);
       }},
      {"vignette",
       [](const VImage& img, const EditParams& p) {
         const double cx = img.width() / 2.0, cy = img.height() / 2.0, d = std::sqrt(cx * cx + cy * cy);
         const double inner = (std::clamp(p.vignette_feather, 0.0f, 1.0f) * 0.4 + 0.5) * d;
         VImage c = xy_of(img) - std::vector<double>{cx, cy};
         VImage t = clamp(((c * c).recomb(VImage::new_matrixv(2, 1, 1.0, 1.0)).pow(0.5) - inner) / (d - inner), 0, 1);
         return with_alpha(clamp(rgb_of(img) * clamp(t * p.vignette + 1, 0, 2), 0, 255), img);
       }},
      {"grain",
       [](const VImage& img, const EditParams& p) {
         const int cell = p.grain_size > 1 ? 5 : static_cast<int>(4 * std::fmax(p.grain_size, 0.0f) + 1);
         const int cols = (img.width() + cell - 1) / cell, rows = (img.height() + cell - 1) / cell;
         VImage noise = VImage::gaussnoise(cols, rows, VImage::option()->set("sigma", 35.0 * p.grain_amount / 1.7))
                            .zoom(cell, cell)
                            .extract_area(0, 0, img.width(), img.height());
         return with_alpha(rgb_of(img) + noise, img);
       }},
      {"filter",
       [](const VImage& img, const EditParams& p) {
         if (p.filter != "warm") throw std::logic_error("the filter floor knows the warm look only");
         VImage v = rgb_of(img);
         const double i = std::fmin(p.filter_intensity > 0 ? p.filter_intensity : 1.0f, 1.0f);
         VImage o = VImage::bandjoin({smaller(v[0] + 18, v[0] * 0 + 255), v[1], larger(v[2] - 12, v[2] * 0)});
         return with_alpha(v + (o - v) * i, img);
       }},
      {"masks",
       [](const VImage& img, const EditParams& p) {
         VImage v = rgb_of(img) / 255;
         VImage c = xy_of(img);
         for (const auto& m : p.masks) {
           const auto params = gd::editor::read_mask_params(m);
           const auto* radial = std::get_if<gd::editor::RadialParams>(&params);
           if (!radial) throw std::logic_error("the mask floor knows radial masks only");
           const auto& r = *radial;
           const double w = img.width(), h = img.height();
           VImage a = (c - std::vector<double>{r.cx * w, r.cy * h}) /
                      std::vector<double>{std::fmax(r.rx * w, 1.0), std::fmax(r.ry * h, 1.0)};
           VImage d = (a * a).recomb(VImage::new_matrixv(2, 1, 1.0, 1.0)).pow(0.5);
           VImage wt = clamp((1 - d) / std::fmax(std::clamp(r.feather, 0.0f, 1.0f), 0.01f), 0, 1);
           if (r.invert) wt = 1 - wt;
           const auto& adj = m.adjustments;
           if (adj.exposure != 0) v = v * (wt * (adj.exposure * std::log(2.0))).exp();
           if (adj.contrast != 0) v = (v - 0.5) * (wt * adj.contrast + 1) + 0.5;
           if (adj.saturation != 0) {
             VImage l = luma(v);
             v = (v - l) * (wt * adj.saturation + 1) + l;
           }
           if (adj.temperature != 0) v = v + wt * std::vector<double>{0.1 * adj.temperature, 0, -0.1 * adj.temperature};
         }
         return with_alpha(clamp(v, 0, 1) * 255, img);
       }},
      {"red_eye",
       [](const VImage& img, const EditParams& p) {
         VImage out = img;
         for (const auto& e : p.red_eye) {
           const int r = static_cast<int>(e.r), x0 = static_cast<int>(e.x) - r, y0 = static_cast<int>(e.y) - r;
           VImage a = out.extract_area(x0, y0, 2 * r + 1, 2 * r + 1);
           VImage c = VImage::xyz(2 * r + 1, 2 * r + 1) - r;
           VImage inside = (c * c).recomb(VImage::new_matrixv(2, 1, 1.0, 1.0)) <= r * r;
           VImage red = a[0].cast(VIPS_FORMAT_FLOAT), gb = a[1].cast(VIPS_FORMAT_FLOAT) + a[2];
           VImage hit = inside & (red / (gb + 1) > 1.4);
           VImage fixed = VImage::bandjoin({hit.ifthenelse(gb * 0.5, red).cast(VIPS_FORMAT_UCHAR), a[1], a[2], a[3]});
           out = out.insert(fixed, x0, y0);
         }
         return out;
       }},
      {"heal_spots",
       [](const VImage& img, const EditParams& p) {
         VImage out = img;
         for (const auto& s : p.heal_spots) {
           const int r = static_cast<int>(s.r), side = 2 * r + 1;
           VImage c = VImage::xyz(side, side) - r;
           VImage inside = (c * c).recomb(VImage::new_matrixv(2, 1, 1.0, 1.0)) <= r * r;
           VImage from = out.extract_area(static_cast<int>(s.source_x) - r, static_cast<int>(s.source_y) - r, side, side);
           VImage to = out.extract_area(static_cast<int>(s.x) - r, static_cast<int>(s.y) - r, side, side);
           out = out.insert(inside.ifthenelse(from, to), static_cast<int>(s.x) - r, static_cast<int>(s.y) - r)
                     .copy_memory();
         }
         return out;
       }},
  };
  return floors;
}

void BM_Stage(benchmark::State& st, const gd::editor::Stage* stage) {
  const EditParams& p = every_stage();
  CoresBusy busy;
  for (auto _ : st) {
    st.PauseTiming();
    gd::imaging::Image img = stage_input();
    st.ResumeTiming();
    busy.start();
    stage->apply(img, p);
    busy.stop();
    benchmark::DoNotOptimize(img.pixels.data());
  }
  busy.report(st);
}

void BM_StageFloor(benchmark::State& st, const gd::editor::Stage* stage, StageFloor floor) {
  const VipsDefaultPool pool;
  g_blur_precision = VIPS_PRECISION_INTEGER;
  const EditParams& p = every_stage();
  const VImage in = stage_input_vips();
  timed_loop(st, [&] {
    VImage out = floor(in, p).cast(VIPS_FORMAT_UCHAR).copy_memory();
    benchmark::DoNotOptimize(out.get_image());
  });
  (void)stage;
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
  std::vector<gd::bench::RatioReporter::Pair> pairs = {{"BM_Preview", "BM_PreviewFloor/int_blur"},
                                                        {"BM_Preview", "BM_PreviewFloor/float_blur"},
                                                        {"BM_FullSize", "BM_FullSizeFloor/int_blur"},
                                                        {"BM_FullSize", "BM_FullSizeFloor/float_blur"}};
  try {
    check_stage_lists({kRecord, kEveryStage});
  } catch (const std::logic_error& e) {
    std::cerr << "the editor's stage table differs from the floor's: " << e.what() << "\n";
    return 1;
  }
  for (const auto& stage : gd::editor::render_stages()) {
    auto it = stage_floors().find(stage.name);
    if (it == stage_floors().end()) throw std::logic_error("no floor for stage " + std::string(stage.name));
    const std::string ours = "BM_Stage/" + std::string(stage.name), floor = "BM_StageFloor/" + std::string(stage.name);
    benchmark::RegisterBenchmark(ours.c_str(), BM_Stage, &stage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark(floor.c_str(), BM_StageFloor, &stage, it->second)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3);
    pairs.emplace_back(ours, floor);
  }
  return gd::bench::run_with_ratios(argc, argv, std::move(pairs));
}
