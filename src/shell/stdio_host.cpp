#include "shell/stdio_host.h"

#include <string>

#include <fmt/format.h>

#include "util/tracked_json.h"

namespace glimmerdeck::shell {

namespace {
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

void answer_invalid(LineWriter& out, const nlohmann::json& id, std::string_view why) {
  out.write_line(reply_line(id, false, Json(fmt::format("invalid request: {}", why))));
}
}  // namespace

void handle_request_line(std::string_view line, commands::Dispatcher& dispatcher, LineWriter& out) {
  if (blank(line)) return;
  util::ParsedJson parsed;
  try {
    parsed = util::parse_json_tracking(line);
  } catch (const util::JsonSyntaxError& e) {
    answer_invalid(out, nullptr, e.what());
    return;
  }
  nlohmann::json& req = parsed.value;
  if (!req.is_object()) {
    answer_invalid(out, nullptr, "a request is a JSON object");
    return;
  }
  nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json(nullptr);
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
  dispatcher.dispatch(std::move(call), [&out, id = std::move(id)](commands::Outcome o) {
    out.write_line(reply_line(id, o.ok, o.value));
  });
}

void serve_stdio(std::istream& in, commands::Dispatcher& dispatcher, LineWriter& out, BlockingPool& pool) {
  std::string line;
  while (std::getline(in, line)) handle_request_line(line, dispatcher, out);
  pool.wait_idle();
}

}  // namespace glimmerdeck::shell
