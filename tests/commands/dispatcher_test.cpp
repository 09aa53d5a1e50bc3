// The dispatcher, the argument validation, the request parser and the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "commands/dispatcher.h"
#include "util/tracked_json.h"
#include "shell/blocking_pool.h"

namespace glimmerdeck::commands {
namespace {

using nlohmann::json;
using util::parse_json_tracking;
using util::ParsedJson;
using util::JsonSyntaxError;
using util::rebase_pointers;

// Repeats are listed in the order the parser meets them, not by depth or name: the second "d"
// comes first, then the second "c" of "b", the second "x/y", and last the second top-level "a". An
// array index is a pointer step of its own, and a slash inside a key is written ~1, so "x/y"
// cannot be taken for two steps.
TEST(RequestParser, ReportsEveryRepeatedKeyByPointer) {
  auto p = parse_json_tracking(R"({"a":1,"b":{"c":[{"d":1,"d":2}],"c":3,"x/y":1,"x/y":2},"a":{"e":0}})");
  EXPECT_EQ(p.duplicate_keys,
            (std::vector<std::string>{"/b/c/0/d", "/b/c", "/b/x~1y", "/a"}));
  EXPECT_EQ(p.value["a"], json({{"e", 0}}));  // the last one is kept
  // Rebasing keeps the pointers below the prefix and strips it. The prefix must end at a whole
  // step: "/argsx/y" starts with the same letters but is dropped, as is "/id".
  EXPECT_EQ(rebase_pointers({"/args/f/k", "/argsx/y", "/id"}, "/args"), std::vector<std::string>{"/f/k"});

  EXPECT_THROW(parse_json_tracking("{\"a\":"), JsonSyntaxError);
  EXPECT_THROW(parse_json_tracking("{} trailing"), JsonSyntaxError);
  // The second argument is the deepest nesting allowed, inclusive: three levels fail at 2, two
  // levels pass.
  EXPECT_THROW(parse_json_tracking("[[[]]]", 2), JsonSyntaxError);
  EXPECT_NO_THROW(parse_json_tracking("[[]]", 2));
  // The brackets balance, so depth is the one reason left to refuse this text.
  std::string deep(util::kMaxJsonDepth + 1, '[');
  deep += std::string(util::kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json_tracking(deep), JsonSyntaxError);
  EXPECT_NO_THROW(parse_json_tracking(std::string(100, '[') + std::string(100, ']')));
}

// Validation alone: "" means the payload passes.
TEST(Validation, ReadsEveryDeclaredArgumentInOrder) {
  struct Case {
    const char* cmd;
    const char* payload;
    const char* expected;
  };
  // The integer rows sit on the edges of their types: 2147483648 is one past the largest i32,
  // 9223372036854775808 one past the largest i64, and 18446744073709551615 is the largest u64 and
  // passes. The geocode row with two bad values expects only `lat`, since the first failure ends
  // validation. Null counts as absent for an optional argument, but for a required one it is a
  // type error, worded differently from a missing key. Key names are case-sensitive, and
  // undeclared keys are ignored.
  const Case cases[] = {
      {"activity_list", R"({})", ""},
      {"activity_list", R"({"limit":null})", ""},
      {"set_color_label", R"({"photoId":1})", ""},
      {"set_tag_parent", R"({"tagId":1,"parentTagId":null})", ""},
      {"rotate_photos", R"({"photoIds":[1,2],"deltaDegrees":-90})", ""},
      {"geocode", R"({"lat":1,"lng":2.5})", ""},  // integers are numbers too
      {"count_photos", R"({"filter":[]})", ""},   // records may be positional
      {"export_photos", R"({"photoIds":[],"destDir":"d","spec":{"anything":1},"asZip":false})", ""},
      {"set_rating", R"({"photoIds":[1],"rating":2147483648})",
       "invalid args `rating` for command `set_rating`: invalid value: integer `2147483648`, expected i32"},
      {"set_rating", R"({"photoIds":[1],"rating":"5"})",
       "invalid args `rating` for command `set_rating`: invalid type: a string, expected i32"},
      {"diagnostics_log_tail", R"({"lines":-1})",
       "invalid args `lines` for command `diagnostics_log_tail`: invalid value: integer `-1`, expected u64"},
      {"diagnostics_log_tail", R"({"lines":18446744073709551615})", ""},
      {"get_photo", R"({"id":9223372036854775808})",
       "invalid args `id` for command `get_photo`: invalid value: integer `9223372036854775808`, expected i64"},
      {"get_photo", R"({"id":1e3})",
       "invalid args `id` for command `get_photo`: invalid type: floating point `1000`, expected i64"},
      {"ai_enqueue_kind", R"({"kinds":["faces",1],"photoIds":[1]})",
       "invalid args `kinds` for command `ai_enqueue_kind`: invalid type: an integer, expected a string"},
      {"geocode", R"({"lat":"1","lng":"x"})",
       "invalid args `lat` for command `geocode`: invalid type: a string, expected f64"},
      {"pin_memory", R"({"memory":true})",
       "invalid args `memory` for command `pin_memory`: invalid type: a boolean, expected struct Memory"},
      {"get_photo", R"({"Id":1})",
       "invalid args `id` for command `get_photo`: command get_photo missing required key id"},
      {"get_photo", R"({"id":null})", "invalid args `id` for command `get_photo`: invalid type: null, expected i64"},
      {"pin_memory", R"({"memory":null})",
       "invalid args `memory` for command `pin_memory`: invalid type: null, expected struct Memory"},
      {"list_libraries", R"({"unused":null})", ""},
  };
  for (const auto& c : cases) {
    // p has to outlive args, which is given a pointer to its list of repeated keys.
    ParsedJson p = parse_json_tracking(c.payload);
    Args args(c.cmd, p.value, &p.duplicate_keys);
    std::string got;
    try {
      // The lookup result is dereferenced unchecked, so every cmd in the table must name a
      // catalogued command. Failure is reported by throwing; got stays empty otherwise.
      validate_args(*find_command(c.cmd), args);
    } catch (const ArgError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.cmd << " " << c.payload;
  }
}

// Tests add their handlers to the registry, then call start(), then dispatch; dispatcher is null
// until start() has run.
struct Fixture {
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  core::NullEventSink events;
  Registry registry;
  std::unique_ptr<Dispatcher> dispatcher;
  shell::BlockingPool pool;  // declared last: it drains its tasks while the dispatcher still exists
  void start() {
    // The task runner captures this, so the fixture must stay where it is once started.
    dispatcher = std::make_unique<Dispatcher>(state, events, registry,
                                              [this](std::function<void()> t) { pool.submit(std::move(t)); });
  }
  // Waits for the answer on the calling thread, so synchronous and asynchronous commands can be
  // tested alike. A command that never answers would hang here.
  Outcome call(const std::string& name, const std::string& payload) {
    ParsedJson p = parse_json_tracking(payload);
    std::promise<Outcome> done;
    auto f = done.get_future();
    dispatcher->dispatch(Call{name, p.value, p.duplicate_keys}, [&](Outcome o) { done.set_value(std::move(o)); });
    return f.get();
  }
};

TEST(Dispatcher, AnswersAndErrorsTakeTheirFixedForms) {
  Fixture fx;
  std::atomic<int> calls{0};
  // A lenient handler: validation alone must keep bad calls away from it.
  fx.registry.add("set_hidden", [&](Context&, const Args&) -> Json {
    ++calls;
    return true;
  });
  fx.registry.add("get_photo", [](Context&, const Args& a) -> Json {
    throw AppError::not_found(fmt::format("photo {}", a.i64("id")));
  });
  // Not an AppError, so the answer gets the generic "Other: " prefix in front of what().
  fx.registry.add("settings_get", [](Context&, const Args&) -> Json { throw std::runtime_error("boom"); });
  fx.start();

  Outcome ok = fx.call("set_hidden", R"({"photoId":3,"value":true})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, true);
  EXPECT_EQ(calls, 1);
  Outcome bad = fx.call("set_hidden", R"({"photoId":3,"value":1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value, "invalid args `value` for command `set_hidden`: invalid type: an integer, expected a boolean");
  // Still 1 after the refused call: the handler was not entered a second time.
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(fx.call("get_photo", R"({"id":7})").value, "Not found: photo 7");
  EXPECT_EQ(fx.call("settings_get", R"({"key":"k"})").value, "Other: boom");
  // A catalogued command without a handler and a name the catalogue lacks (list_tag, one letter
  // short) get different answers.
  EXPECT_EQ(fx.call("list_tags", "{}").value, "Other: not available yet: list_tags");
  EXPECT_EQ(fx.call("list_tag", "{}").value, "Command list_tag not found");
  // An unregistered command still validates first.
  EXPECT_EQ(fx.call("photo_tags", "{}").value,
            "invalid args `photoId` for command `photo_tags`: command photo_tags missing required key photoId");
}

TEST(Dispatcher, AsyncCommandsRunOffTheCallingThreadAndAnswerOnce) {
  Fixture fx;
  std::thread::id ran_on;
  fx.registry.add("detect_bursts", [&](Context&, const Args&) -> Json {
    ran_on = std::this_thread::get_id();
    return 4;
  });
  // Both handlers are added in the same way; whether one runs on the pool depends on the command,
  // not on its registration.
  fx.registry.add("list_bursts", [&](Context&, const Args&) -> Json { return json::array(); });
  fx.start();
  std::atomic<int> answers{0};
  std::thread::id caller = std::this_thread::get_id();
  fx.dispatcher->dispatch(Call{"detect_bursts", json::object(), {}}, [&](Outcome o) {
    EXPECT_EQ(o.value, 4);
    ++answers;
  });
  // ran_on is a plain variable written on a worker, so it is read only after the pool is idle.
  // Waiting first also lets a second answer show up in the count.
  fx.pool.wait_idle();
  EXPECT_EQ(answers, 1);
  EXPECT_NE(ran_on, caller);
  // Synchronous ones answer before dispatch returns.
  bool answered = false;
  fx.dispatcher->dispatch(Call{"list_bursts", json::object(), {}}, [&](Outcome) { answered = true; });
  EXPECT_TRUE(answered);
}

TEST(BlockingPool, GrowsSoBlockedTasksNeverStarveNewOnes) {
  shell::BlockingPool pool;
  constexpr int kTasks = 24;  // far more than the cores of a CI machine
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i) {
    // The tasks hold references to this test's locals, so wait_idle() must return before those go
    // out of scope. A pool stuck at 8 threads would leave arrived at 8 until the first waits time
    // out, and met would end below 24.
    pool.submit([&] {
      std::unique_lock lk(m);
      ++arrived;
      cv.notify_all();
      // Each task waits until all have started: only possible if all run at once.
      if (cv.wait_for(lk, std::chrono::seconds(20), [&] { return arrived == kTasks; })) ++met;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(met, kTasks);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(BlockingPool, IdleWorkersAreReusedAndLeave) {
  shell::BlockingPool pool(8, std::chrono::milliseconds(50));
  // Each task ends before the next is submitted, so one worker can serve all five.
  for (int i = 0; i < 5; ++i) {
    pool.submit([] {});
    pool.wait_idle();
  }
  // Zero is allowed too, as the last worker may already have left on a slow machine.
  EXPECT_LE(pool.thread_count(), 1u);
  // Idle workers leave after 50 ms; poll rather than guess how long that takes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.thread_count() != 0u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Fails if the loop ended at its deadline with a worker still alive.
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace glimmerdeck::commands
