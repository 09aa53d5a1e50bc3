/*
 * Packs a source's sync progress into JSON and sends it to the event sink.
 */
#include "cloud/progress.h"

namespace glimmerdeck::cloud {

Json CloudSourceProgress::to_json() const {
  Json j = Json::object();
  j["source_id"] = source_id;
  j["total"] = total;
  j["downloaded"] = downloaded;
  j["bytes_total"] = bytes_total;
  j["bytes_done"] = bytes_done;
  j["current_filename"] = current_filename;
  j["state"] = state;
  return j;
}

// Progress is only informative, so a sink that throws must not break the work being reported.
void emit_source_progress(core::EventSink& events, const CloudSourceProgress& p) {
  try {
    events.emit(kCloudProgressEvent, p.to_json());
  } catch (...) {
  }
}

// The counters and file name keep their defaults.
void emit_source_state(core::EventSink& events, std::int64_t source_id, std::string_view state) {
  CloudSourceProgress p;
  p.source_id = source_id;
  p.state = std::string(state);
  emit_source_progress(events, p);
}

}  // namespace glimmerdeck::cloud
