/*
 * Turns request lines into dispatched commands and their outcomes into reply lines. Each line is
 * parsed and checked by the reading loop; a bad one is answered there and never reaches the
 * dispatcher. For a good one the callback carries the id along, so the reply can be written
 * whenever the command ends.
 */
#include "shell/stdio_host.h"

#include <string>

#include <fmt/format.h>

#include "util/tracked_json.h"

namespace glimmerdeck::shell {

namespace {
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void answer_invalid(LineWriter& out, std::string_view id_text, std::string_view why) {
  out.write_line(reply_line_with_id_text(id_text, false, Json(fmt::format("invalid request: {}", why))));
}

// The id as the request wrote it: a number beyond 64-bit integers (or with a
// fraction or exponent) keeps its digits instead of the double's shortest form.
std::string id_text(const util::ParsedJson& parsed) {
  auto it = parsed.value.find("id");
  if (it == parsed.value.end()) return "null";
  if (it->is_number_float()) {
    // An id written 1.50 parses to a double that would dump as 1.5; the recorded text gives back
    // 1.50, so the client can match its own id.
    if (auto raw = parsed.top_level_float_texts.find("id"); raw != parsed.top_level_float_texts.end())
      return raw->second;
  }
  return dump_json(*it);
}
}  // namespace

void handle_request_line(std::string_view line, commands::Dispatcher& dispatcher, LineWriter& out) {
  if (blank(line)) return;
  util::ParsedJson parsed;
  try {
    parsed = util::parse_json_tracking(line);
  } catch (const util::JsonSyntaxError& e) {
    answer_invalid(out, "null", e.what());
    return;
  }
  nlohmann::json& req = parsed.value;
  if (!req.is_object()) {
    answer_invalid(out, "null", "a request is a JSON object");
    return;
  }
  std::string id = id_text(parsed);
  // Only these exact pointers are refused: a repeated "/args/x" passes and travels on with the
  // call. key + 1 drops the slash for the message.
  for (const char* key : {"/id", "/cmd", "/args"}) {
    for (const auto& d : parsed.duplicate_keys) {
      if (d == key) {
        answer_invalid(out, id, fmt::format("repeated key \"{}\"", key + 1));
        return;
      }
    }
  }
  auto cmd = req.find("cmd");
  if (cmd == req.end() || !cmd->is_string()) {
    answer_invalid(out, id, "\"cmd\" must be a text");
    return;
  }
  commands::Call call;
  call.name = cmd->get<std::string>();
  if (auto a = req.find("args"); a != req.end() && !a->is_null()) call.payload = std::move(*a);
  call.duplicate_keys = util::rebase_pointers(parsed.duplicate_keys, "/args");
  // The callback owns the id but only refers to out, so the writer must outlive every pending
  // command.
  dispatcher.dispatch(std::move(call), [&out, id = std::move(id)](commands::Outcome o) {
    // A reply written as text goes out as it stands, without another copy.
    if (o.text) {
      out.write_parts({"{\"id\":", id, o.ok ? ",\"ok\":" : ",\"err\":", *o.text, "}"});
    } else {
      out.write_line(reply_line_with_id_text(id, o.ok, o.value));
    }
  });
}

void serve_stdio(std::istream& in, commands::Dispatcher& dispatcher, LineWriter& out, BlockingPool& pool) {
  std::string line;
  while (std::getline(in, line)) handle_request_line(line, dispatcher, out);
  // Asynchronous commands may still have replies to write to out after the input has ended.
  pool.wait_idle();
}

}  // namespace glimmerdeck::shell
