// Text recognition of one twelve-megapixel photo with the real model pair
// (scripts/setup fetches it into third_party_runtime/ocr-models;
// GD_BENCH_OCR_MODELS names another folder), against the same two models run
// directly through the runtime on the same inputs, in the same run.
//
// BM_RunOcr: run_ocr on the photo (decode, detector, regions, crops, every
// recogniser run, decoding). BM_ModelsOnly: the detector on the same input
// tensor and the recogniser on the same crop tensors, prepared beforehand, on
// sessions of our own. BM_DecodeAndModels: the same plus the photo's decode,
// the one step of run_ocr that no model does. Counters: lines read,
// recogniser runs, peak_rss_mb, the process's peak resident memory during the
// benchmark (reset before it through /proc/self/clear_refs), and peak_rise_mb,
// how far that peak rose above the resident size at the start.
//
// The photo: 4000 × 3000, a photo-like background with eight printed lines,
// JPEG quality 90, generated once under the temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ai/runtime/model_input.h"
#include "ai/ocr/ocr.h"
#include "ai/runtime/runtime.h"
#include "imaging/resize.h"
#include "imaging/triangle.h"
#include "ratio.h"
#include "support/text_image.h"
#include "thumbnails/opener.h"

namespace fs = std::filesystem;
using namespace glimmerdeck;

namespace {

fs::path models_dir() {
  if (const char* env = std::getenv("GD_BENCH_OCR_MODELS"); env && *env) return env;
  return fs::path(GD_SOURCE_DIR) / "third_party_runtime/ocr-models";
}

const fs::path& photo() {
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path() / "gd-bench-ocr";
    const fs::path file = dir / "photo-4000x3000.jpg";
    if (fs::exists(file)) return file;
    fs::create_directories(dir);
    const char* lines[] = {"Coffee Shop",  "Menu 2024", "Main Street 12", "Fresh Bread",
                           "PARK HERE 24", "BUS STOP",  "Gate B12",       "Pizza Pasta"};
    vips::VImage img = testkit::photo_background(4000, 3000);
    for (int i = 0; i < 8; ++i)
      img = testkit::draw_text(img, lines[i], 300 + (i % 2) * 1900, 250 + (i / 2) * 700, 140);
    const fs::path tmp = dir / "photo.tmp.jpg";
    img.write_to_file((tmp.string() + "[Q=90]").c_str());
    fs::rename(tmp, file);
    return file;
  }();
  return path;
}

double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  return 0;
}

// Resets the process's peak resident size to the current one and answers it.
double reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_mb("VmRSS:");
}

// Both memory counters: the process's peak, and how far it rose above the
// resident size at the start (the sessions of the other side stay loaded).
void memory_counters(benchmark::State& state, double start_mb) {
  const double peak = status_mb("VmHWM:");
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_rise_mb"] = peak - start_mb;
}

// The model inputs run_ocr makes for the photo, and sessions of our own.
struct DirectRuns {
  std::unique_ptr<ai::runtime::Session> det, rec;
  std::int64_t det_h = 960, det_w = 960, rec_h = 32;
  std::vector<float> det_input;
  struct Crop {
    std::vector<float> input;
    std::int64_t width;
  };
  std::vector<Crop> crops;

  DirectRuns() {
    auto& rt = ai::runtime::Runtime::process();
    det = rt.load_session(models_dir() / "dbnet.onnx");
    rec = rt.load_session(models_dir() / "crnn.onnx");
    const auto& ds = det->input_infos().at(0).shape;
    if (ds.size() == 4 && ds[2] > 0) det_h = ds[2];
    if (ds.size() == 4 && ds[3] > 0) det_w = ds[3];
    const auto& rs = rec->input_infos().at(0).shape;
    if (rs.size() == 4 && rs[2] > 0) rec_h = rs[2];

    const imaging::Image img = imaging::to_rgb(thumbnails::open_image(photo()));
    det_input = ai::rgb_to_planar(imaging::to_rgb(imaging::resize_triangle(img, static_cast<std::uint32_t>(det_w),
                                                                static_cast<std::uint32_t>(det_h))),
                                  {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f});
    const auto out = run_det();
    const auto& shape = out.shape;
    const auto mh = shape[shape.size() - 2], mw = shape[shape.size() - 1];
    const auto probs = out.floats();
    std::vector<std::uint8_t> map(static_cast<std::size_t>(mh * mw));
    for (std::size_t i = 0; i < map.size(); ++i) map[i] = probs[i] > 0.3f ? 1 : 0;
    for (const auto& box : ai::extract_text_boxes(map, static_cast<std::uint32_t>(mw), static_cast<std::uint32_t>(mh))) {
      const auto iw = static_cast<float>(img.width), ih = static_cast<float>(img.height);
      const auto bw = static_cast<std::uint32_t>(std::max(box[2] * iw, 1.0f));
      const auto bh = static_cast<std::uint32_t>(std::max(box[3] * ih, 1.0f));
      if (bw < 4 || bh < 4) continue;
      const auto x0 = std::min(static_cast<std::uint32_t>(std::max(box[0] * iw, 0.0f)), img.width - 1);
      const auto y0 = std::min(static_cast<std::uint32_t>(std::max(box[1] * ih, 0.0f)), img.height - 1);
      const std::uint32_t cw = std::min(img.width - x0, bw), ch = std::min(img.height - y0, bh);
      imaging::Image region{cw, ch, img.channels, {}};
      region.pixels.resize(static_cast<std::size_t>(cw) * ch * img.channels);
      for (std::uint32_t r = 0; r < ch; ++r)
        std::copy_n(img.row(y0 + r) + static_cast<std::size_t>(x0) * img.channels,
                    static_cast<std::size_t>(cw) * img.channels, region.row(r));
      const auto rw = ai::recogniser_width(cw, ch, static_cast<std::uint32_t>(rec_h));
      const auto scaled = imaging::to_rgb(imaging::resize_triangle(region, rw, static_cast<std::uint32_t>(rec_h)));
      crops.push_back({ai::rgb_to_planar(scaled, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}), rw});
    }
  }

  ai::runtime::OutputTensor run_det() {
    auto out = det->run_positional(
        {ai::runtime::InputTensor::of(std::span<const float>(det_input), {1, 3, det_h, det_w})});
    return std::move(out.at(0));
  }

  void run_all() {
    benchmark::DoNotOptimize(run_det().data.size());
    for (const auto& c : crops)
      benchmark::DoNotOptimize(
          rec->run_positional({ai::runtime::InputTensor::of(std::span<const float>(c.input), {1, 3, rec_h, c.width})})
              .size());
  }
};

DirectRuns& direct() {
  static DirectRuns runs;
  return runs;
}

bool models_present(benchmark::State& state) {
  for (const char* name : {"dbnet.onnx", "crnn.onnx", "ppocr_keys.txt"}) {
    if (!fs::exists(models_dir() / name)) {
      state.SkipWithError("no text recognition models: run scripts/setup or set GD_BENCH_OCR_MODELS");
      return false;
    }
  }
  return true;
}

void BM_RunOcr(benchmark::State& state) {
  if (!models_present(state)) return;
  const fs::path models = models_dir();
  std::size_t lines = ai::run_ocr(photo(), models).size();  // loads the sessions
  const double start = reset_peak_rss();
  for (auto _ : state) lines = ai::run_ocr(photo(), models).size();
  memory_counters(state, start);
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_ModelsOnly(benchmark::State& state) {
  if (!models_present(state)) return;
  DirectRuns& runs = direct();
  runs.run_all();  // the runtime's buffers grown, as run_ocr's are
  const double start = reset_peak_rss();
  for (auto _ : state) runs.run_all();
  memory_counters(state, start);
  state.counters["recogniser_runs"] = static_cast<double>(runs.crops.size());
}

void BM_DecodeAndModels(benchmark::State& state) {
  if (!models_present(state)) return;
  DirectRuns& runs = direct();
  const double start = reset_peak_rss();
  for (auto _ : state) {
    const imaging::Image img = thumbnails::open_image(photo());
    benchmark::DoNotOptimize(img.pixels.data());
    runs.run_all();
  }
  memory_counters(state, start);
}

}  // namespace

// The runtime library and fontconfig (libvips' text rendering draws the photo)
// keep state of their own until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\nleak:libfontconfig.so\n"; }

BENCHMARK(BM_ModelsOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeAndModels)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunOcr)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  // The runtime library beside the benchmark unless the caller names one.
  setenv("GLIMMERDECK_ONNXRUNTIME", GD_ORT_LIB_PATH, 0);
  return glimmerdeck::bench::run_with_ratios(
      argc, argv, {{"BM_RunOcr", "BM_ModelsOnly"}, {"BM_RunOcr", "BM_DecodeAndModels"}});
}
