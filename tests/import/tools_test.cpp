// Child processes (argument vectors, no shell, /dev/null input, capture,
// time-out) and the ffmpeg/ffprobe locator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "core/error.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "video/tools.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using platform::ChildOutput;
using platform::ProcessOptions;
using platform::run_process;

ProcessOptions capture_both() {
  ProcessOptions o;
  o.stdout_mode = ChildOutput::Capture;
  o.stderr_mode = ChildOutput::Capture;
  return o;
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
  auto r = run_process({"printf", "%s|%s", "$(echo hi); rm -rf /nonexistent", "a b"}, capture_both());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "$(echo hi); rm -rf /nonexistent|a b");
}

TEST(Process, StatusStreamsAndInput) {
  auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}, capture_both());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  // Standard input is /dev/null: a reader sees end of input at once.
  auto cat = run_process({"cat"}, capture_both());
  EXPECT_TRUE(cat.success());
  EXPECT_EQ(cat.stdout_text, "");
  auto killed = run_process({"sh", "-c", "kill -TERM $$"}, capture_both());
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.term_signal, SIGTERM);
}

TEST(Process, LargeOutputIsDrainedAndBounded) {
  ProcessOptions o = capture_both();
  o.max_capture = 1000;
  // Far more than a pipe holds, on both streams at once: no deadlock.
  auto r = run_process({"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_EQ(r.stderr_text.size(), 1000u);
}

TEST(Process, TimeOutKillsTheChild) {
  ProcessOptions o;
  o.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = run_process({"sleep", "30"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  o.stdout_mode = ChildOutput::Capture;  // also while a pipe is open
  r = run_process({"sh", "-c", "echo x; exec sleep 30"}, o);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_text, "x\n");
}

TEST(Process, UnstartableProgramIsAnIoError) {
  try {
    run_process({"/nonexistent/program-gd"});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
    EXPECT_NE(e.printed().find("No such file"), std::string::npos) << e.printed();
  }
  EXPECT_THROW(run_process({}), AppError);
  EXPECT_FALSE(platform::run_quietly_ok({"/nonexistent/program-gd"}));
  EXPECT_TRUE(platform::run_quietly_ok({"true"}));
  EXPECT_FALSE(platform::run_quietly_ok({"false"}));
}

// The locator looks beside the running executable (this test program).
class Locator : public ::testing::Test {
 protected:
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  std::string base = "gd-locator-" + std::to_string(::getpid());
  std::vector<fs::path> made;
  void TearDown() override {
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove_all(*it);
  }
  fs::path touch(const fs::path& p) {
    std::ofstream(p) << "x";
    made.push_back(p);
    return p;
  }
  // Only a folder this test created is removed afterwards: "binaries" may
  // exist beside the test program already.
  fs::path folder(const fs::path& p) {
    if (fs::create_directories(p)) made.push_back(p);
    return p;
  }
  std::string locate() { return video::locate_tool({base + ".exe", base}, base); }
};

TEST_F(Locator, SearchOrderAndFallback) {
  EXPECT_EQ(locate(), base);  // nothing found: the bare name
  const fs::path bins = folder(exe_dir / "binaries");
  const fs::path in_bins = touch(bins / base);
  EXPECT_EQ(locate(), in_bins.string());
  folder(exe_dir / (base + ".exe"));  // a directory of that name does not count
  EXPECT_EQ(locate(), in_bins.string());
  const fs::path plain = touch(exe_dir / base);
  EXPECT_EQ(locate(), plain.string());  // the executable's folder wins over binaries
  fs::remove_all(exe_dir / (base + ".exe"));
  const fs::path exe = touch(exe_dir / (base + ".exe"));
  EXPECT_EQ(locate(), exe.string());  // ".exe" first
}

TEST(Tools, ProbeAndLocatedPathsAreStable) {
  EXPECT_EQ(&video::ffmpeg_path(), &video::ffmpeg_path());
  EXPECT_FALSE(video::ffprobe_path().empty());
}

// The probe runs "ffmpeg -version" by its bare name: a stub first on the
// search path decides the answer.
TEST(Tools, ProbeFollowsTheExitStatusOfFfmpegOnThePath) {
  testkit::TempDir bin;
  const fs::path dir = bin.path();
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir.c_str(), 1);
  for (int status : {0, 1}) {
    {
      std::ofstream(dir / "ffmpeg") << "#!/bin/sh\nexit " << status << "\n";
    }
    fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
    EXPECT_EQ(video::probe_ffmpeg(), status == 0) << "stub exiting " << status;
  }
  fs::remove(dir / "ffmpeg");
  EXPECT_FALSE(video::probe_ffmpeg());  // none on the path at all
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace glimmerdeck
