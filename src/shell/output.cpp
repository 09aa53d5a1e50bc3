/*
 * Builds JSON lines and puts each on a file descriptor with gathered writes. The reply builders
 * form a chain: id and value are turned into JSON text where needed, and the last function joins
 * the texts. Plain lines, lines in parts and events all end in write_parts.
 */
#include "shell/output.h"

#include <cerrno>

#include <climits>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace glimmerdeck::shell {

void LineWriter::write_line(std::string_view line) { write_parts({line}); }

void LineWriter::write_parts(std::initializer_list<std::string_view> parts) {
  // One gathered write per line: no copy of a long reply into a line buffer.
  std::vector<iovec> iov;
  iov.reserve(parts.size() + 1);
  for (std::string_view p : parts) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  static const char newline = '\n';
  iov.push_back({const_cast<char*>(&newline), 1});
  // Held until the loop ends, since one line may take several writev calls and another thread's
  // line must not land between them.
  std::lock_guard lk(mutex_);
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd_, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EPIPE and the like: nobody reads any more
    }
    // Skip what was written, resuming inside a part written in half.
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // With parts of 10, 4 and 1 bytes and n = 12, first is now 1 and left is 2, so the next call
    // starts at the third byte of the second part.
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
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
  // The fixed text is at most 14 bytes (6 + 7 + 1 for an error), so 16 covers it.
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
