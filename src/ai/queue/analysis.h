#pragma once
// The per-kind analyses the AI job worker runs. Each analysis family adds
// its entry to the table in src/ai/analyses.cpp (one line); the worker
// itself never names an analysis.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/connection.h"

namespace glimmerdeck::ai {

// A claimed job. `path` is the photo's file path, empty when the row is gone.
struct AiJob {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::string kind;
  std::string path;
};

// What running one job came to: "done", "skipped" or "failed" (with error).
struct AiJobOutcome {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::string kind;
  std::string status;
  std::optional<std::string> error;
};

// Read once per pass under the main connection's lock.
struct PassContext {
  std::optional<std::filesystem::path> models_dir;  // the configured folder
  float scene_tag_threshold = 0.25f;
};

enum class AnalysisResult { Done, Skipped };

// Runs one job: the analysis without the main connection's lock (decoding,
// inference), then its store step under `db`'s lock (taken and released by
// the analysis). Any AppError, from the analysis or from storing, records
// the job failed with the printed error.
using AnalysisFn = std::function<AnalysisResult(const PassContext&, db::SharedConnection& db, const AiJob&)>;

// Called under the main connection's lock each time the count of finished
// face jobs passes a multiple of the worker's interval. Throws AppError.
using ReclusterFn = std::function<void(db::Connection&)>;

// Runs once on the worker's thread before its first pass (repairs of stored
// results that must not race the analyses). Throws AppError; the worker logs
// it and goes on.
using StartFn = std::function<void(db::SharedConnection& db, std::stop_token stop)>;

struct AnalysisTable {
  std::map<std::string, AnalysisFn, std::less<>> by_kind;
  ReclusterFn recluster;  // none: the worker never reclusters
  StartFn at_start;

  void add(std::string kind, AnalysisFn fn) { by_kind[std::move(kind)] = std::move(fn); }
  const AnalysisFn* find(std::string_view kind) const {
    auto it = by_kind.find(kind);
    return it == by_kind.end() ? nullptr : &it->second;
  }
};

// Fills the table with every analysis built so far (src/ai/analyses.cpp).
void register_ai_analyses(AnalysisTable& table);

}  // namespace glimmerdeck::ai
