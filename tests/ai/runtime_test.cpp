// The ONNX Runtime binding and the session cache, on the generated probe model.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ai/registry/session_cache.h"
#include "ai/runtime/runtime.h"
#include "ai_fixture.h"
#include "file_safety/input_file.h"
#include "core/paths.h"
#include "db/connection.h"
#include "support/temp_home.h"
#include "core/error.h"

namespace glimmerdeck::ai {
namespace {

namespace fs = std::filesystem;
using runtime::ElementType;
using runtime::InputTensor;
using testkit::fixture_model;

// Loads a small probe model through the ONNX Runtime wrapper, runs it and compares the outputs,
// then checks the cache that sits on top. The tests share one process-wide runtime through this
// accessor, while the cache tests build their own SessionCache, so entries do not carry over. In
// the cache a path is checked, loaded and kept as a shared entry; a caller takes that entry's lock
// before using the session. Failures arrive as AppError with a text that names the step.
runtime::Runtime& rt() { return runtime::Runtime::process(); }

TEST(OnnxRuntime, ProbeModelDescribesItsInputsAndOutputs) {
  // Stops with the loader's own message when the library can't be loaded, which explains more than
  // a failed model load would.
  ASSERT_TRUE(rt().available()) << rt().load_error();
  auto s = rt().load_session(fixture_model("probe.onnx"));
  // This is the model's declared order, and run_positional depends on it: X comes first, then K.
  EXPECT_EQ(s->input_names(), (std::vector<std::string>{"X", "K"}));
  EXPECT_EQ(s->output_names(), (std::vector<std::string>{"Y", "Z", "G", "I"}));
  // The dynamic batch dimension reads -1.
  EXPECT_EQ(s->input_infos()[0].type, ElementType::Float);
  EXPECT_EQ(s->input_infos()[0].shape, (std::vector<std::int64_t>{-1, 3}));
  EXPECT_EQ(s->input_infos()[1].type, ElementType::Int64);
  EXPECT_EQ(s->output_infos()[2].type, ElementType::Bool);
  EXPECT_EQ(s->output_infos()[3].type, ElementType::Int32);
}

TEST(OnnxRuntime, RunsByNameInAnyOrderAndByPosition) {
  auto s = rt().load_session(fixture_model("probe.onnx"));
  std::vector<float> x = {-1.0f, 0.0f, 0.5f, 2.0f, -3.0f, 4.0f};
  std::vector<std::int64_t> k = {5, -7};
  auto check = [&](const std::vector<runtime::OutputTensor>& out) {
    // ASSERT leaves just this lambda on failure, which is enough to keep the indexing below in
    // range.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].shape, (std::vector<std::int64_t>{2, 3}));  // concrete batch
    auto y = out[0].floats();
    // Y is 2x + 1 per element: 0.5 gives 2 and -3 gives -5.
    EXPECT_EQ(std::vector<float>(y.begin(), y.end()), (std::vector<float>{-1, 1, 2, 5, -5, 9}));
    auto z = out[1].int64s();
    // Z is three times K: 5 gives 15 and -7 gives -21.
    EXPECT_EQ(std::vector<std::int64_t>(z.begin(), z.end()), (std::vector<std::int64_t>{15, -21}));
    auto g = out[2].bytes_u8();
    // G tells whether x is above zero, one byte per bool. The input 0 gives 0, so the comparison
    // is strict.
    EXPECT_EQ(std::vector<std::uint8_t>(g.begin(), g.end()), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 1}));
    auto i = out[3].int32s();
    EXPECT_EQ(std::vector<std::int32_t>(i.begin(), i.end()), (std::vector<std::int32_t>{5, -7}));
    // Y holds floats; asking for another element type throws instead of reinterpreting the bytes.
    EXPECT_THROW(out[0].int64s(), AppError);
  };
  // K is passed before X on purpose: inputs are matched by name, so their order must not matter.
  check(s->run({{"K", InputTensor::of(std::span<const std::int64_t>(k), {2})},
                {"X", InputTensor::of(std::span<const float>(x), {2, 3})}}));
  check(s->run_positional({InputTensor::of(std::span<const float>(x), {2, 3}),
                           InputTensor::of(std::span<const std::int64_t>(k), {2})}));
}

TEST(OnnxRuntime, RunErrorsCarryTheRuntimeText) {
  auto s = rt().load_session(fixture_model("probe.onnx"));
  std::vector<float> x(3, 0.0f);
  std::vector<std::int64_t> k = {1, 2};
  try {
    // Three floats do fill the shape {1, 3}, so the size check passes and the unknown name is what
    // the runtime rejects.
    s->run({{"nope", InputTensor::of(std::span<const float>(x), {1, 3})},
            {"K", InputTensor::of(std::span<const std::int64_t>(k), {2})}});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other);
    EXPECT_NE(e.text().find("nope"), std::string::npos) << e.text();
  }
  // A buffer that does not match its shape never reaches the runtime.
  EXPECT_THROW(s->run_positional({InputTensor::of(std::span<const float>(x), {2, 3}),
                                  InputTensor::of(std::span<const std::int64_t>(k), {2})}),
               AppError);
}

TEST(OnnxRuntime, LoadFailuresNameTheirStep) {
  testkit::TempDir dir;
  fs::path missing = dir.path() / "missing.onnx";
  try {
    rt().load_session(missing);
    FAIL();
  } catch (const AppError& e) {
    // rfind with position 0 is a starts-with test. The rest of the message comes from the runtime
    // and is left open.
    EXPECT_EQ(e.printed().rfind("Other: load model " + missing.string() + ": ", 0), 0u) << e.printed();
  }
  fs::path garbage = dir.path() / "garbage.onnx";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the load starts.
  std::ofstream(garbage) << "not a model";
  EXPECT_THROW(rt().load_session(garbage), AppError);

  // Without a usable library nothing is available and every load fails at the builder.
  runtime::Runtime none(dir.path() / "libnothing.so");
  EXPECT_FALSE(none.available());
  try {
    // The model is a good one, so the error can come from nothing but the missing library.
    none.load_session(fixture_model("probe.onnx"));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed().rfind("Other: session builder: ", 0), 0u) << e.printed();
  }
}

TEST(SessionCache, OneSessionPerPathFailuresNotCached) {
  testkit::TempDir dir;
  SessionCache cache(rt());
  fs::path model = dir.path() / "m.onnx";
  // The file doesn't exist yet. If this failure were remembered, the load after the copy below
  // would fail too.
  EXPECT_THROW(cache.get_or_load(model), AppError);
  EXPECT_EQ(cache.size(), 0u);

  fs::copy_file(fixture_model("probe.onnx"), model);
  auto a = cache.get_or_load(model);
  auto b = cache.get_or_load(model);
  // Equal handles show that the second call got the stored entry and not a second session.
  EXPECT_EQ(a, b);
  fs::remove(model);
  EXPECT_EQ(cache.get_or_load(model), a);  // kept after the file went away

  // Another spelling is another entry.
  fs::copy_file(fixture_model("probe.onnx"), dir.path() / "M.onnx");
  // The bytes are the same but the path differs in case, so the key is the path and not the
  // content. m.onnx was removed above, so the copy has no clash even where file names ignore case.
  EXPECT_NE(cache.get_or_load(dir.path() / "M.onnx"), a);
  EXPECT_EQ(cache.size(), 2u);
}

// The runtime opens a model by name: a FIFO would block it for good, so the
// cache refuses anything but a regular file before the runtime sees it.
TEST(SessionCache, AModelThatIsNoRegularFileIsRefusedAtOnce) {
  testkit::TempDir dir;
  SessionCache cache(rt());
  const fs::path fifo = dir.path() / "pipe.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.onnx");
  for (const fs::path& p : {fifo, dir.path() / "folder.onnx"}) {
    // The task returns either the error text or "loaded", so a model that got through would fail
    // the comparison below.
    auto done = std::async(std::launch::async, [&] {
      try {
        cache.get_or_load(p);
      } catch (const AppError& e) {
        return e.printed();
      }
      return std::string("loaded");
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << p;
    EXPECT_EQ(done.get(), "Invalid input: the model " + p.string() + " is not a regular file");
  }
  EXPECT_EQ(cache.size(), 0u);
}

// The model is read once, through the opener: a name swapped for a link to
// the library database right after the check still gives the checked model.
TEST(SessionCache, BuildsTheSessionFromTheFileItChecked) {
  testkit::TempHome home;
  testkit::TempDir dir;
  const fs::path live = core::resolve_db_path();
  db::Connection conn(live);
  conn.execute("CREATE TABLE t (x)");
  const fs::path model = dir.path() / "m.onnx";
  fs::copy_file(fixture_model("probe.onnx"), model);
  // The hook runs once the opener holds the file. The rename leaves that open file intact while
  // its old name now leads to the database, so a second open by name would read the wrong file.
  file_safety::set_input_opened_hook([&](const fs::path& p) {
    if (p != model) return;
    fs::rename(model, dir.path() / "moved.onnx");
    fs::create_symlink(live, model);
  });
  // Clears the hook on every way out of the test, a failed assertion or exception included. The
  // hook refers to locals by reference, and this object is destroyed before them because it is
  // declared after them.
  struct Reset {
    ~Reset() { file_safety::set_input_opened_hook({}); }
  } reset;
  SessionCache cache(rt());
  const SharedSession s = cache.get_or_load(model);
  // Proves that the swap took place; without it the next check would pass even if the hook had
  // never run.
  EXPECT_TRUE(fs::is_symlink(model));
  EXPECT_EQ(s->session->input_names(), (std::vector<std::string>{"X", "K"}));
}

TEST(SessionCache, SecondCallerGetsTheSessionAtOnceAndWaitsForItsLock) {
  SessionCache cache(rt());
  auto first = cache.get_or_load(fixture_model("probe.onnx"));
  // Holding the entry's lock plays the part of a first caller in the middle of a run.
  std::unique_lock held(first->lock);

  // Two flags keep the steps apart: got means the cache answered, ran means the entry's lock was
  // obtained.
  std::atomic<bool> got{false}, ran{false};
  std::thread other([&] {
    auto s = cache.get_or_load(fixture_model("probe.onnx"));
    got = true;
    std::lock_guard lock(s->lock);
    ran = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!got && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // EXPECT and not ASSERT, because the test must go on to unlock and join: destroying a joinable
  // thread ends the process.
  EXPECT_TRUE(got);
  // Gives the other thread time to reach the lock, so that a lock that failed to hold it back
  // would show as ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ran);
  // Must come before join, which would otherwise wait forever for a thread blocked on this lock.
  held.unlock();
  other.join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace glimmerdeck::ai
