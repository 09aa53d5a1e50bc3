#pragma once
// ai_capabilities: which AI features can run, judged by the runtime probe
// and by the presence of model files in the configured models folder. It
// loads no model and builds no session.
#include <functional>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::ai {

// Whether the scene-prompt embeddings are built. The scene-tag code installs
// its probe at start-up; until then the answer is false.
void set_scene_prompts_probe(std::function<bool()> probe);
bool scene_prompts_built();

// The reply, keys in order: onnx_runtime_available, face_detector_loaded,
// face_embedder_loaded, object_detector_loaded, ocr_loaded, clip_loaded,
// clip_text_loaded, scene_tag_loaded, heal_loaded, heuristic_quality,
// models_dir (the configured folder's text, or null). Never fails.
// `runtime_available` is the runtime probe's answer.
Json ai_capabilities(db::Connection& conn, bool runtime_available);

}  // namespace glimmerdeck::ai
