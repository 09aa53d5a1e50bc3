/*
 * A progress report is a plain value whose numbers start at zero and texts empty: a caller fills
 * in what it knows and hands over the whole record, or reports just a source id and a state text.
 */
#pragma once
// The progress events of a cloud source's sync run.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/events.h"
#include "util/json.h"

namespace glimmerdeck::cloud {

inline constexpr const char* kCloudProgressEvent = "cloud-source-progress";

struct CloudSourceProgress {
  std::int64_t source_id = 0;
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
  std::int64_t bytes_total = 0;
  std::int64_t bytes_done = 0;
  std::string current_filename;
  std::string state;
  Json to_json() const;
};
void emit_source_progress(core::EventSink& events, const CloudSourceProgress& p);
void emit_source_state(core::EventSink& events, std::int64_t source_id, std::string_view state);

}  // namespace glimmerdeck::cloud
