#pragma once
// Events go to the front end as a name and a JSON payload, fire-and-forget.
#include <string_view>

#include "util/json.h"

namespace glimmerdeck::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// Drops every event (background work with nobody listening, tests).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

}  // namespace glimmerdeck::app
