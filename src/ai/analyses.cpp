// The analyses the AI job worker can run, one line per family. A kind of the
// queue without an entry here is recorded failed as "not available yet".
#include "ai/queue/analysis.h"

namespace glimmerdeck::ai {

void register_ai_analyses(AnalysisTable& table) {
  (void)table;
}

}  // namespace glimmerdeck::ai
