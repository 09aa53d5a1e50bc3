// The analyses the AI job worker can run, one line per family. A kind of the
// queue without an entry here is recorded failed as "not available yet".
#include "ai/aesthetic/quality.h"
#include "ai/faces/cluster.h"
#include "ai/faces/detect.h"
#include "ai/auto_tag/auto_tag.h"
#include "ai/clip/encoders.h"
#include "ai/clip/index.h"
#include "ai/objects/objects.h"
#include "ai/ocr/ocr.h"
#include "ai/queue/analysis.h"
#include "ai/scene_tag/scene_tag.h"
#include "ai/upright_boxes.h"
#include "core/error.h"
#include "core/logging.h"

namespace glimmerdeck::ai {
namespace {

// Needs no model, so it runs whether or not a models folder is configured.
// A failed store fails the job like a failed score.
AnalysisResult run_quality(const PassContext&, db::SharedConnection& db, const AiJob& job) {
  const QualityScore score = score_photo_quality(job.path);
  auto conn = db.lock();
  store_quality_score(*conn, job.photo_id, score);
  return AnalysisResult::Done;
}

// Detection runs without the main connection; the store replaces the photo's
// faces (an empty list clears them). A failed store fails the job.
AnalysisResult run_faces(const PassContext& ctx, db::SharedConnection& db, const AiJob& job) {
  std::vector<FaceDetection> faces = detect_faces(job.path, ctx.models_dir);
  auto conn = db.lock();
  store_faces(*conn, job.photo_id, faces);
  return AnalysisResult::Done;
}

// Embeds the image, stores the vector and queues the photo's scene tagging.
AnalysisResult run_clip(const PassContext& ctx, db::SharedConnection& db, const AiJob& job) {
  const std::vector<float> v = embed_image_clip(job.path, ctx.models_dir);
  if (v.empty()) return AnalysisResult::Skipped;
  auto conn = db.lock();
  store_clip_embedding(*conn, job.photo_id, v);
  try {
    conn->execute("INSERT INTO ai_jobs (photo_id, kind) VALUES (?1, 'scene_tag')", job.photo_id);
  } catch (const AppError&) {
  }
  return AnalysisResult::Done;
}

// Builds the prompt cache first when it is missing (outside the main lock).
AnalysisResult run_scene_tag(const PassContext& ctx, db::SharedConnection& db, const AiJob& job) {
  if (!scene_prompts_cache_built() && ctx.models_dir) build_scene_prompt_embeddings(ctx.models_dir);
  auto conn = db.lock();
  scene_tag_photo(*conn, job.photo_id, ctx.scene_tag_threshold);
  return AnalysisResult::Done;
}

// The automatic tags follow the stored detections; their failure does not
// fail the job (the detections are stored).
AnalysisResult run_objects(const PassContext& ctx, db::SharedConnection& db, const AiJob& job) {
  const std::vector<Detection> found = detect_objects(job.path, ctx.models_dir);
  auto conn = db.lock();
  store_detections(*conn, job.photo_id, found);
  try {
    auto_tag_from_detections(*conn, job.photo_id);
  } catch (const AppError& e) {
    core::logger("glimmerdeck_lib::ai::auto_tag")->warn("auto tags of photo {} failed: {}", job.photo_id, e.printed());
  }
  return AnalysisResult::Done;
}

AnalysisResult run_ocr_job(const PassContext& ctx, db::SharedConnection& db, const AiJob& job) {
  const std::vector<OcrLine> lines = run_ocr(job.path, ctx.models_dir);
  auto conn = db.lock();
  store_ocr_results(*conn, job.photo_id, lines);
  return AnalysisResult::Done;
}

}  // namespace

void register_ai_analyses(AnalysisTable& table) {
  table.add("quality", run_quality);
  table.add("faces", run_faces);
  table.recluster = [](db::Connection& conn) { recluster_faces_from_settings(conn); };
  table.add("clip", run_clip);
  table.add("scene_tag", run_scene_tag);
  table.add("objects", run_objects);
  table.add("ocr", run_ocr_job);
  table.at_start = [](db::SharedConnection& db, std::stop_token stop) { requeue_sideways_boxes(db, stop); };
}

}  // namespace glimmerdeck::ai
