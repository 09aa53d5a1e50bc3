#pragma once
// Events go to the front end as a name and a JSON payload, fire-and-forget.
#include <string_view>

#include <nlohmann/json.hpp>

namespace glimmerdeck::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

// Drops every event (background work with nobody listening, tests).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

}  // namespace glimmerdeck::core
