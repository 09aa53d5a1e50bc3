/*
 * Takes a command call by name, checks its arguments and files, runs its handler and turns the
 * result or any exception into an Outcome. Both entry points, run_now and dispatch, go through
 * resolve and then execute; dispatch may hand execute to the spawn function. For catalogued
 * commands execute validates the payload against the row and sets up a PathGate, which checks
 * destinations and opens inputs before handlers can read them. The gate needs its record paths
 * added before it is applied, and it answers lookups only afterwards.
 */
#include "commands/dispatcher.h"

#include <fmt/format.h>

#include "file_safety/destination_guard.h"
#include "app_state/protected_files.h"
#include "file_safety/input_file.h"
#include "core/error.h"
#include "core/logging.h"
#include "util/path_arg.h"

namespace glimmerdeck::commands {

namespace {
// Both bounds are inclusive and must cover the catalogue: a row whose name had 29 characters would
// be answered as not found.
constexpr std::size_t kMinNameLen = 7;
constexpr std::size_t kMaxNameLen = 28;

// Runs a reader only for its error and drops the value. A ValueError does not come with the
// argument's key, so it is reported again through args.invalid, which is given it.
template <class F>
void check(const Args& args, std::string_view key, F read, const nlohmann::json& v) {
  try {
    (void)read(v);
  } catch (const ValueError& e) {
    args.invalid(key, e.what());
  }
}
}  // namespace

// Goes through the arguments in row order, so the first bad one in that order decides the error.
// Payload keys that the row lacks are not looked at here.
void validate_args(const CommandEntry& entry, const Args& args) {
  for (const ArgEntry& a : entry.args) {
    args.check_unique(a.key);
    // Only an absent key is missing; a null for a required key fails the
    // type check below with its own detail.
    const nlohmann::json* v = args.present(a.key);
    if (!v) {
      if (a.optional) continue;
      // This must not return, since v is null here and is dereferenced below.
      args.missing(a.key);
    }
    if (v->is_null() && a.optional) continue;
    switch (a.type) {
      case ArgType::I64: check(args, a.key, read_i64, *v); break;
      case ArgType::I32: check(args, a.key, read_i32, *v); break;
      case ArgType::U32: check(args, a.key, read_u32, *v); break;
      case ArgType::U64: check(args, a.key, read_u64, *v); break;
      case ArgType::F64: check(args, a.key, read_f64, *v); break;
      case ArgType::Text: check(args, a.key, read_str, *v); break;
      case ArgType::Bool: check(args, a.key, read_bool, *v); break;
      case ArgType::I64List: check(args, a.key, read_i64_list, *v); break;
      case ArgType::TextList: check(args, a.key, read_str_list, *v); break;
      case ArgType::Record:
        // Only the outer shape is checked, and an array passes as well as an object: 5 is refused
        // here, while the fields of {} or [] are left to the record's reader.
        if (!v->is_object() && !v->is_array())
          args.invalid(a.key, fmt::format("invalid type: {}, expected struct {}", json_kind_text(*v), a.record));
        break;
    }
  }
}

// ---- PathGate ----

namespace {
// A sidecar is read whole and parsed; every other input is streamed.
std::uint64_t input_cap(std::string_view noun) {
  return noun == "sidecar" ? file_safety::kSideFileCap : file_safety::kStreamedInput;
}

// `keep`: the descriptor goes on to the handler; otherwise the file is only
// checked (a list's files are opened by the feature one at a time).
OpenedInput open_checked(const std::string& path, std::string_view noun, bool keep = true) {
  OpenedInput in{path, std::nullopt};
  if (!keep) {
    // Whatever check_input throws leaves the function; the catch below covers only files that are
    // kept open.
    file_safety::check_input(path, fmt::format("the {}", noun), input_cap(noun));
    return in;
  }
  try {
    in.file.emplace(file_safety::open_input(path, fmt::format("the {}", noun), input_cap(noun)));
  } catch (const file_safety::InputOpenError&) {
    // Missing or unreadable: the feature opens it again and says so in the
    // words its callers know. Refusals (Invalid) go through.
  }
  return in;
}
}  // namespace

// False when a record names files: those paths are known only after its reader has run, and
// outputs have to be compared with all inputs at once.
bool gate_before_handler(const CommandEntry& entry) {
  for (const ArgEntry& a : entry.args)
    if (a.type == ArgType::Record && a.record_has_files) return false;
  return true;
}

PathGate::PathGate(AppState& state, const CommandEntry& entry, const Args& args)
    : state_(state), entry_(entry), args_(args) {}

// Must come before apply(), which does its work only once; paths added later would go unchecked.
void PathGate::add(RecordPaths paths) {
  for (auto& p : paths) declared_.push_back(std::move(p));
}

// Works in three steps: collect the row's paths, check every output, then open or check the
// inputs. A refused destination thus ends the call before any input is opened.
void PathGate::apply() {
  if (applied_) return;
  applied_ = true;
  // The row's paths, read as the wrappers read them.
  for (const ArgEntry& a : entry_.args) {
    if (a.path != PathKind::Output && a.path != PathKind::Input) continue;
    RowPath rp{&a, {}};
    if (a.type == ArgType::TextList) {
      for (const auto& text : args_.str_list(a.key)) rp.files.push_back(OpenedInput{util::normal_path(text), {}});
    } else if (a.optional) {
      if (auto p = args_.opt_path(a.key)) rp.files.push_back(OpenedInput{*p, {}});
    } else {
      rp.files.push_back(OpenedInput{args_.path(a.key), {}});
    }
    // Stored even with no files, so that an absent optional path is told apart from a key the row
    // does not have: output() then reports it as absent.
    row_paths_.push_back(std::move(rp));
  }
  // Every input of the call is a companion of every output.
  std::vector<std::string> inputs, outputs;
  for (const RowPath& rp : row_paths_)
    for (const OpenedInput& f : rp.files) (rp.arg->path == PathKind::Input ? inputs : outputs).push_back(f.path);
  for (const DeclaredPath& d : declared_)
    (d.role == DeclaredPath::Role::Input ? inputs : outputs).push_back(d.path);
  // The protected files are gathered only when something is to be written. With two inputs and one
  // output, check_destination runs once and is given both inputs.
  if (!outputs.empty()) {
    const file_safety::ProtectedFiles protect = app_state::protected_files(state_);
    for (const auto& out : outputs) file_safety::check_destination(out, protect, inputs);
  }
  // Then the inputs, in the order the command names them.
  for (RowPath& rp : row_paths_) {
    if (rp.arg->path != PathKind::Input) continue;
    const bool list = rp.arg->type == ArgType::TextList;
    for (OpenedInput& f : rp.files) {
      OpenedInput opened = open_checked(f.path, rp.arg->input_noun, !list);
      // The opened file moves into the row's entry, so input() hands over the very file that was
      // checked. It stays empty for lists and for files that could not be opened.
      if (!list && opened.file) f.file.emplace(std::move(*opened.file));
    }
  }
  for (const DeclaredPath& d : declared_) {
    if (d.role != DeclaredPath::Role::Input) continue;
    OpenedInput opened = open_checked(d.path, d.noun, !d.listed);
    // Pushed even if the open failed, so record_inputs_ keeps the order and number of the unlisted
    // declared inputs.
    if (!d.listed) record_inputs_.push_back(std::move(opened));
  }
}

// Key, kind and list form must all match. A miss is a mistake in the wrapper, not in the payload,
// hence logic_error, which execute logs.
const PathGate::RowPath& PathGate::row_path(std::string_view key, PathKind kind, bool list) const {
  if (!applied_)
    throw std::logic_error(fmt::format("command `{}` read `{}` before its files were checked", entry_.name, key));
  for (const RowPath& rp : row_paths_)
    if (rp.arg->key == key && rp.arg->path == kind && (rp.arg->type == ArgType::TextList) == list) return rp;
  throw std::logic_error(fmt::format("command `{}` has no checked path `{}` of that kind", entry_.name, key));
}

// The reference points into the gate, which lives only as long as execute; work that outlasts the
// handler needs its own copy.
const std::string& PathGate::output(std::string_view key) const {
  const RowPath& rp = row_path(key, PathKind::Output, false);
  if (rp.files.empty()) throw std::logic_error(fmt::format("command `{}`: `{}` is absent", entry_.name, key));
  return rp.files.front().path;
}

const OpenedInput& PathGate::input(std::string_view key) const {
  const RowPath& rp = row_path(key, PathKind::Input, false);
  if (rp.files.empty()) throw std::logic_error(fmt::format("command `{}`: `{}` is absent", entry_.name, key));
  return rp.files.front();
}

std::vector<std::string> PathGate::input_list(std::string_view key) const {
  std::vector<std::string> out;
  for (const OpenedInput& f : row_path(key, PathKind::Input, true).files) out.push_back(f.path);
  return out;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(std::shared_ptr<AppState> state, core::EventSink& events, const Registry& registry,
                       SpawnFn spawn)
    : state_(std::move(state)), events_(events), registry_(registry), spawn_(std::move(spawn)) {}

std::string Dispatcher::not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

void Dispatcher::add_extra(std::string name, Shape shape, Handler handler) {
  // A second registration under the same name replaces the first. Targets point at the stored
  // handler, so do not replace one while a call to it is pending.
  extras_[std::move(name)] = Extra{shape, std::move(handler)};
}

bool Dispatcher::resolve(std::string_view name, Target& out) const {
  if (auto it = extras_.find(name); it != extras_.end()) {
    // Extras win over catalogued names and skip the length check. Their null entry makes execute
    // leave out validation and the gate.
    out = Target{nullptr, &it->second.handler, it->second.shape};
    return true;
  }
  if (name.size() < kMinNameLen || name.size() > kMaxNameLen) return false;
  const CommandEntry* entry = find_command(name);
  if (!entry) return false;
  out = Target{entry, registry_.find(name), entry->shape};
  return true;
}

Outcome Dispatcher::execute(const Target& t, const Call& call) {
  auto fail = [](std::string text) { return Outcome{false, Json(std::move(text))}; };
  try {
    Args args(call.name, call.payload, &call.duplicate_keys);
    // Runs before the handler test, so a catalogued command without a handler still reports bad
    // arguments first.
    if (t.entry) validate_args(*t.entry, args);
    if (!t.handler) throw AppError::other("not available yet: " + call.name);
    std::optional<PathGate> gate;
    if (t.entry) {
      gate.emplace(*state_, *t.entry, args);
      // args refers to the gate from here on, so the gate has to outlive the handler call below.
      args.set_gate(&*gate);
      if (gate_before_handler(*t.entry)) gate->apply();
    }
    Context ctx{*state_, events_, spawn_};
    Reply reply = (*t.handler)(ctx, args);
    return Outcome{true, std::move(reply.value()), std::move(reply.text())};
  } catch (const ArgError& e) {
    return fail(e.what());
  } catch (const AppError& e) {
    return fail(e.printed());
  } catch (const ValueError& e) {
    // A record reader used outside Args: still a bad argument, not a crash.
    return fail(AppError::invalid(e.what()).printed());
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError::json(e.what()).printed());
  } catch (const std::exception& e) {
    // Only this catch and the next write to the log; the failures above are ordinary answers to
    // the caller.
    core::logger("glimmerdeck_lib")->error("command {} failed unexpectedly: {}", call.name, e.what());
    return fail(AppError::other(e.what()).printed());
  } catch (...) {
    core::logger("glimmerdeck_lib")->error("command {} failed with an unknown exception", call.name);
    return fail(AppError::other("unknown failure").printed());
  }
}

// Runs the command on the calling thread whatever its shape, so an Async one blocks the caller.
Outcome Dispatcher::run_now(const Call& call) {
  Target t;
  if (!resolve(call.name, t)) return Outcome{false, Json(not_found_text(call.name))};
  return execute(t, call);
}

void Dispatcher::dispatch(Call call, ReplyFn reply) {
  Target t;
  if (!resolve(call.name, t)) {
    reply(Outcome{false, Json(not_found_text(call.name))});
    return;
  }
  if (t.shape != Shape::Async) {
    reply(execute(t, call));
    return;
  }
  // Copied first because call is moved into the task, and the catch below still needs the name.
  std::string name = call.name;
  // The task holds `this`, so the dispatcher must outlive it. reply is copied, not moved, to stay
  // usable if spawn_ throws.
  auto task = [this, t, call = std::move(call), reply]() mutable { reply(execute(t, call)); };
  try {
    spawn_(std::move(task));
  } catch (const std::exception& e) {
    // No thread could be started: the call still gets its one answer.
    reply(Outcome{false, Json(AppError::other(fmt::format("could not start {}: {}", name, e.what())).printed())});
  }
}

}  // namespace glimmerdeck::commands
