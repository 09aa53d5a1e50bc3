/*
 * Builds the AI feature report from the caller's runtime flag, the model files in the configured
 * folder and a probe installed by other code. Only the configured folder counts: with none set,
 * the file-based answers are false even if the default folder holds models.
 */
#include "ai/registry/capabilities.h"

#include <mutex>
#include <shared_mutex>

#include "ai/registry/models.h"
#include "util/text.h"

namespace glimmerdeck::ai {

namespace {

std::shared_mutex g_probe_mutex;
std::function<bool()> g_scene_probe;

}  // namespace

void set_scene_prompts_probe(std::function<bool()> probe) {
  std::unique_lock lock(g_probe_mutex);
  g_scene_probe = std::move(probe);
}

bool scene_prompts_built() {
  std::shared_lock lock(g_probe_mutex);
  // The shared lock stays held while the probe runs, so a probe must not call
  // set_scene_prompts_probe, whose exclusive lock would wait on this one.
  return g_scene_probe && g_scene_probe();
}

Json ai_capabilities(db::Connection& conn, bool runtime_available) {
  auto dir = configured_models_dir(conn);
  // Without the runtime no file counts, not even the tokenizer's JSON.
  auto has = [&](const char* file) { return runtime_available && model_file_exists(dir, file); };
  return Json{{"onnx_runtime_available", runtime_available},
              {"face_detector_loaded", has("retinaface.onnx")},
              {"face_embedder_loaded", has("arcface.onnx")},
              {"object_detector_loaded", has("yolov8n.onnx")},
              {"ocr_loaded", has("dbnet.onnx") && has("crnn.onnx")},
              {"clip_loaded", has("clip_image.onnx")},
              {"clip_text_loaded", has("clip_text.onnx") && has("clip_tokenizer.json")},
              {"scene_tag_loaded", scene_prompts_built()},
              {"heal_loaded", has("lama.onnx")},
              {"heuristic_quality", true},
              {"models_dir", dir ? Json(util::path_text(*dir)) : Json(nullptr)}};
}

}  // namespace glimmerdeck::ai
