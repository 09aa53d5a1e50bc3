#pragma once
// Command handlers. The catalogue (catalogue.h) says which names exist and
// their shape; each feature's wrappers file registers the handlers it owns.
#include <concepts>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "app_state/app_state.h"
#include "commands/args.h"
#include "commands/command_args.h"
#include "util/json.h"

namespace glimmerdeck::commands {

// What a handler receives besides its arguments: the injected `state` and
// `app` (the event sink stands in for the application handle).
struct Context {
  AppState& state;
  core::EventSink& events;
  // Starts background work on the blocking pool that outlives the command
  // (a cloud sync run); empty where no pool exists, and then work runs on a
  // thread of its own.
  std::function<void(std::function<void()>)> spawn = {};
};

// A handler's answer: a JSON value, or the compact text of one when the
// handler wrote it straight from its records (long listings), with the same
// bytes the value would dump to.
class Reply {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Reply> && std::constructible_from<Json, T>)
  Reply(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: any JSON value is a reply

  static Reply text(std::string compact) {
    Reply r(nullptr);
    r.text_ = std::move(compact);
    return r;
  }

  // Null when the reply is text.
  Json& value() { return value_; }
  std::optional<std::string>& text() { return text_; }

 private:
  Json value_;
  std::optional<std::string> text_;
};

// A handler reads its arguments, calls the feature and returns the reply
// value (null for "no result"). AppError and ArgError propagate.
using Handler = std::function<Reply(Context&, const Args&)>;

class Registry {
 public:
  // Registers the handler of the catalogue command `Name`. The handler is
  // called as handler(Context&, const CommandArgs<Name>&) (a generic lambda
  // taking `const auto& args` will do), so every key it reads is checked
  // against the command's row when the wrapper is compiled. Throws AppError
  // on a second registration.
  template <FixedString Name, class F>
  void add(F handler) {
    static_assert(rows::row_index(Name.view()) != rows::kNone, "no catalogue row has this command name");
    add(Name.view(), Handler([h = std::move(handler)](Context& ctx, const Args& args) -> Reply {
          return h(ctx, CommandArgs<Name>(args));
        }));
  }
  // Registers a handler that reads its arguments by run-time key (test
  // stand-ins). Throws AppError on a name outside the catalogue or a second
  // registration, to catch typos at start-up.
  void add(std::string_view name, Handler handler);
  const Handler* find(std::string_view name) const;
  // The registered names, sorted.
  std::vector<std::string> names() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  friend Registry& registry();
};

// The process-wide registry, filled by register_all_commands().
Registry& registry();

// Calls every feature's register_*_commands; defined in register_all.cpp.
void register_all_commands(Registry& r);

}  // namespace glimmerdeck::commands
