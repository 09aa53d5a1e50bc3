#pragma once
// Line output of the hosts: replies and events, one compact JSON line each,
// written whole under one mutex so lines from different threads never mix.
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "util/json.h"

namespace glimmerdeck::shell {

class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Writes the text and a newline. A closed reader is not an error here:
  // the process goes on and ends when its input ends.
  void write_line(std::string_view line);
  // Writes the parts one after another and a newline, as one line.
  void write_parts(std::initializer_list<std::string_view> parts);

 private:
  int fd_;
  std::mutex mutex_;
};

// {"event":name,"payload":…}
std::string event_line(std::string_view name, const Json& payload);
// {"id":…,"ok":…} or {"id":…,"err":…}
std::string reply_line(const nlohmann::json& id, bool ok, const Json& value);
// The same with the id given as its JSON text (echoed exactly as the request wrote it).
std::string reply_line_with_id_text(std::string_view id_text, bool ok, const Json& value);
// The same with the value given as its compact JSON text.
std::string reply_line_with_value_text(std::string_view id_text, bool ok, std::string_view value_text);

// The application handle's event side: every event becomes a line.
class LineEventSink final : public core::EventSink {
 public:
  explicit LineEventSink(LineWriter& out) : out_(out) {}
  void emit(std::string_view name, const Json& payload) override;

 private:
  LineWriter& out_;
};

}  // namespace glimmerdeck::shell
