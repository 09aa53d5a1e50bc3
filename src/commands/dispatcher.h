#pragma once
// The command dispatcher: exact name lookup in the catalogue, argument
// validation against the catalogue row, the check of every file the command
// writes or reads (the path gate), the three shapes, one answer per call.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "app_state/app_state.h"
#include "commands/catalogue.h"
#include "commands/registry.h"
#include "util/json.h"

namespace glimmerdeck::commands {

// One incoming call.
struct Call {
  std::string name;
  nlohmann::json payload = nlohmann::json::object();
  // Pointers (relative to the payload) of keys the request repeated.
  std::vector<std::string> duplicate_keys;
};

// The answer: ok with the reply value, or an error whose value is a JSON
// string (the printed AppError or the invalid-args text).
struct Outcome {
  bool ok = false;
  Json value;
  // Set instead of `value` when the handler wrote its reply as text.
  std::optional<std::string> text;

  // The compact text of the answer, as it goes on the wire.
  std::string value_text() const { return text ? *text : dump_json(value); }
  // The answer as a JSON value (the text parsed back when it is text).
  Json json() const { return text ? Json::parse(*text) : value; }
};

using ReplyFn = std::function<void(Outcome)>;
// Runs a task on the blocking pool (never on the calling thread).
using SpawnFn = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, core::EventSink& events, const Registry& registry, SpawnFn spawn);

  // Answers through `reply` exactly once: before returning for synchronous
  // and inline commands and unknown names, from a pool thread when an
  // asynchronous command finishes. `reply` must not throw.
  void dispatch(Call call, ReplyFn reply);

  // Runs a call to its end on the current thread, whatever its shape.
  Outcome run_now(const Call& call);

  // A command outside the catalogue, served only when added (test programs).
  void add_extra(std::string name, Shape shape, Handler handler);

  static std::string not_found_text(std::string_view name);

 private:
  struct Target {
    const CommandEntry* entry = nullptr;  // null for extras
    const Handler* handler = nullptr;   // null when nobody registered one
    Shape shape = Shape::Sync;
  };
  bool resolve(std::string_view name, Target& out) const;
  Outcome execute(const Target& t, const Call& call);

  std::shared_ptr<AppState> state_;
  core::EventSink& events_;
  const Registry& registry_;
  SpawnFn spawn_;
  struct Extra {
    Shape shape;
    Handler handler;
  };
  std::map<std::string, Extra, std::less<>> extras_;
};

// The files of one call, checked before the handler uses them: each path
// argument the row declares as written (`out`) or read (`in.NOUN`,
// `in.NOUN[]`), and each file a record's reader declares. No wrapper runs
// the destination guard or the input opener itself; this is where they run.
class PathGate {
 public:
  PathGate(AppState& state, const CommandEntry& entry, const Args& args);
  PathGate(const PathGate&) = delete;
  PathGate& operator=(const PathGate&) = delete;

  // Files a record's reader declared; they count from the next apply().
  void add(RecordPaths paths);
  // Once per call (later calls do nothing): reads the row's path arguments
  // in row order, runs the destination guard on every output with every
  // input of the call as its companions, then opens and checks every input
  // as "the {noun}" (AppError Invalid for the library database, anything but
  // a regular file, a file past its kind's cap). An input that cannot be
  // opened at all is passed over here and reported by the feature's own
  // open. An input of a list is checked and closed again, so a long list
  // holds no descriptors; a single input stays open for the whole call.
  void apply();
  bool applied() const { return applied_; }

  // The row's path arguments after apply() (std::logic_error before it, or
  // for a key the row does not declare with that kind).
  const std::string& output(std::string_view key) const;
  const OpenedInput& input(std::string_view key) const;
  std::vector<std::string> input_list(std::string_view key) const;

 private:
  struct RowPath {
    const ArgEntry* arg;
    std::vector<OpenedInput> files;  // the output, the input, or the list
  };
  const RowPath& row_path(std::string_view key, PathKind kind, bool list) const;

  AppState& state_;
  const CommandEntry& entry_;
  const Args& args_;
  std::vector<RowPath> row_paths_;
  RecordPaths declared_;
  std::vector<OpenedInput> record_inputs_;  // kept open for the call
  bool applied_ = false;
};

// Whether the dispatcher applies the gate before the handler runs: yes,
// unless the row has a record argument whose reader declares files; then the
// gate applies as the handler reads that record (Args::record), with the
// record's files and the row's together.
bool gate_before_handler(const CommandEntry& entry);

// Reads every declared argument of `entry` in order with its type, stopping
// at the first failure (ArgError). Records are checked for form only (an
// object or an array, no repeated key); their fields are read by the
// record's own reader in the handler.
void validate_args(const CommandEntry& entry, const Args& args);

}  // namespace glimmerdeck::commands
