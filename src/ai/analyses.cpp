// The analyses the AI job worker can run, one line per family. A kind of the
// queue without an entry here is recorded failed as "not available yet".
#include "ai/aesthetic/quality.h"
#include "ai/faces/cluster.h"
#include "ai/faces/detect.h"
#include "ai/queue/analysis.h"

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

}  // namespace

void register_ai_analyses(AnalysisTable& table) {
  table.add("quality", run_quality);
  table.add("faces", run_faces);
  table.recluster = [](db::Connection& conn) { recluster_faces_from_settings(conn); };
}

}  // namespace glimmerdeck::ai
