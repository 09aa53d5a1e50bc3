#include "shell/output.h"

#include <cerrno>

#include <unistd.h>

namespace glimmerdeck::shell {

void LineWriter::write_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  std::lock_guard lk(mutex_);
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE and the like: nobody reads any more
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string event_line(std::string_view name, const Json& payload) {
  return "{\"event\":" + dump_json(Json(std::string(name))) + ",\"payload\":" + dump_json(payload) + "}";
}

std::string reply_line(const nlohmann::json& id, bool ok, const Json& value) {
  return reply_line_with_id_text(dump_json(id), ok, value);
}

std::string reply_line_with_id_text(std::string_view id_text, bool ok, const Json& value) {
  return reply_line_with_value_text(id_text, ok, dump_json(value));
}

std::string reply_line_with_value_text(std::string_view id_text, bool ok, std::string_view value_text) {
  std::string line;
  line.reserve(id_text.size() + value_text.size() + 16);
  line += "{\"id\":";
  line += id_text;
  line += ok ? ",\"ok\":" : ",\"err\":";
  line += value_text;
  line += '}';
  return line;
}

void LineEventSink::emit(std::string_view name, const Json& payload) { out_.write_line(event_line(name, payload)); }

}  // namespace glimmerdeck::shell
