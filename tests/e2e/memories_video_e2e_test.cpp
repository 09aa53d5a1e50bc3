// Memories and the video tools through the stdio host, with Debian's real ffmpeg.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using testkit::E2eApp;

// The output options leave just the number, such as 1.000000, for stod to read. The "file:" prefix
// keeps a colon in the path from being read as a protocol. A failed probe doesn't stop at the
// expectation: with no output, stod throws and the test ends there.
double duration_of(const fs::path& file) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Capture;
  auto r = platform::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                  "default=noprint_wrappers=1:nokey=1", "file:" + file.string()},
                                 o);
  EXPECT_TRUE(r.success());
  return std::stod(r.stdout_text);
}

TEST(MemoriesE2e, EmptyLibraryAndPinning) {
  E2eApp app;
  // With no photos the answer is an empty array, not null.
  EXPECT_EQ(app.call("get_memories", nlohmann::json::object()), nlohmann::json::array());
  EXPECT_EQ(app.call("on_this_day", nlohmann::json::object()), nlohmann::json::array());
  // The library is empty, so photos 3 and 1 don't exist: pinning takes the ids as given, and the
  // listing must return them in this order, not sorted.
  nlohmann::json memory = {{"id", "x"},        {"kind", "trip"}, {"title", "T"},       {"subtitle", "S"},
                           {"date", "2024-01-01"}, {"photo_ids", {3, 1}}, {"cover_photo_id", 3}};
  const auto id = app.call("pin_memory", {{"memory", memory}});
  auto listed = app.call("list_pinned_memories", nlohmann::json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[0]["photo_ids"], nlohmann::json({3, 1}));
  // The rest of the memory stays as it was when pinning worked, so the error can only come from
  // the missing date.
  memory.erase("date");
  EXPECT_NE(app.call_err("pin_memory", {{"memory", memory}}).find("missing field `date`"), std::string::npos);
  // The array form gives the values by position, in the order of the object above: id, kind,
  // title, subtitle, date, photo_ids, cover_photo_id.
  const nlohmann::json as_array = {"x", "trip", "T", "S", "2024-01-01", {5}, 5};
  EXPECT_TRUE(app.call("pin_memory", {{"memory", as_array}}).is_number_integer());
  // Unpinning an id that was never pinned is answered with null, not an error.
  EXPECT_EQ(app.call("unpin_memory", {{"id", 999}}), nullptr);
}

TEST(VideoE2e, RealFfmpegTrimsSpeedsAndGrabsFrames) {
  testkit::TempDir dir;
  const fs::path clip = dir.path() / "clip.mp4";
  // Two seconds at 25 frames a second, with a tone, so the tools have both picture and sound to
  // handle.
  ASSERT_TRUE(platform::run_process({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
                                     "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()})
                  .success());
  E2eApp app;
  const fs::path cut = dir.path() / "cut.mp4";
  EXPECT_EQ(app.call("video_trim", {{"opts", {{"src", clip}, {"dst", cut}, {"start_s", 0.5}, {"end_s", 1.5},
                                                {"mute", false}}}}),
            nullptr);
  // From 0.5 to 1.5 is one second. The margin of 0.15 allows for frame and audio packet edges, yet
  // an untouched two-second copy would fail.
  EXPECT_NEAR(duration_of(cut), 1.0, 0.15);
  const fs::path fast = dir.path() / "fast.mp4";
  // Here the options come as an array; factor 2 turns the 2 s clip into 1 s.
  EXPECT_EQ(app.call("video_speed", {{"opts", {clip, fast, 2, true}}}), nullptr);
  EXPECT_NEAR(duration_of(fast), 1.0, 0.15);
  const fs::path frame = dir.path() / "frame.png";
  EXPECT_EQ(app.call("video_extract_frame", {{"src", clip}, {"timeS", 1}, {"dst", frame}}), nullptr);
  EXPECT_GT(fs::file_size(frame), 0u);
  // A broken source fails with the tool's text and leaves nothing behind.
  const fs::path junk = dir.path() / "junk.mp4";
  { std::ofstream(junk) << "not a video"; }
  EXPECT_EQ(app.call_err("video_trim", {{"opts", {junk, dir.path() / "never.mp4", 0, 1, true}}}),
            "Other: ffmpeg trim failed");
  EXPECT_FALSE(fs::exists(dir.path() / "never.mp4"));
  // The source as its own destination is refused.
  EXPECT_NE(app.call_err("video_trim", {{"opts", {clip, clip, 0, 1, true}}}).find("Invalid"), std::string::npos);
  // Four values fill src, dst, start_s and end_s, so the fifth, mute, is the one reported missing.
  EXPECT_NE(app.call_err("video_trim", {{"opts", {clip, cut, 0, 1}}}).find("missing field `mute`"), std::string::npos);
}

// Frames and duration of a file's first video stream, read by ffprobe.
struct Probed {
  // Both stay at -1 when ffprobe fails, so the caller's comparison fails instead of an exception
  // ending the test.
  int frames = -1;
  double duration = -1;
};
// With -count_frames ffprobe decodes the stream and counts what it really holds, rather than
// relying on a number in the file's header. The duration is the container's.
Probed probe(const fs::path& file) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Capture;
  Probed p;
  auto frames = platform::run_process({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=nb_read_frames", "-of",
                                       "default=noprint_wrappers=1:nokey=1", "file:" + file.string()},
                                      o);
  if (frames.success()) p.frames = std::atoi(frames.stdout_text.c_str());
  auto duration = platform::run_process({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                         "default=noprint_wrappers=1:nokey=1", "file:" + file.string()},
                                        o);
  if (duration.success()) p.duration = std::atof(duration.stdout_text.c_str());
  return p;
}

// Every live-photo tool and the stabiliser, each with the real ffmpeg on a
// one-second clip of 10 frames: a filter graph that ffmpeg refuses, or one
// that drops or repeats the wrong frames, shows in the result's frame count
// and length.
TEST(VideoE2e, LivePhotoToolsAndStabiliserMakeWhatTheySay) {
  testkit::TempDir dir;
  const fs::path clip = dir.path() / "motion.mov";
  ASSERT_TRUE(platform::run_process({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=size=160x120:rate=10:duration=1", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-pix_fmt", "yuv420p", clip.string()})
                  .success());
  // The expected counts below build on these 10 frames, so the test stops here if the source is
  // wrong.
  ASSERT_EQ(probe(clip).frames, 10);
  E2eApp app;
  struct Case {
    const char* command;
    nlohmann::json args;  // without motionPath/src and dst
    const char* dst;
    int frames;
    double duration;  // < 0: a still, not checked
  };
  // At 10 frames a second, three loops give 3 × 10 = 30 frames in 3 s, and a bounce, forward then
  // back, gives 10 + 10 = 20 in 2 s. The GIF, the video export and the stabiliser keep all 10.
  const Case cases[] = {
      {"live_photo_export_gif", {{"fps", 10}, {"maxDim", 80}}, "live.gif", 10, 1.0},
      {"live_photo_loop", {{"count", 3}}, "loop.mov", 30, 3.0},
      {"live_photo_export_video", nlohmann::json::object(), "live.mp4", 10, 1.0},
      {"live_photo_bounce", nlohmann::json::object(), "bounce.mp4", 20, 2.0},
      {"live_photo_export_still", {{"timeS", 0.5}}, "still.jpg", 1, -1},
      {"video_stabilize", nlohmann::json::object(), "steady.mp4", 10, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const fs::path out = dir.path() / c.dst;
    nlohmann::json args = c.args;
    // The stabiliser calls its input src, while the live-photo commands call it motionPath.
    args[std::string(c.command) == "video_stabilize" ? "src" : "motionPath"] = clip;
    args["dst"] = out;
    const testkit::Reply r = app.request(c.command, args, std::chrono::seconds(120));
    EXPECT_TRUE(r.ok) << r.raw;
    // A failed tool may have left no file to probe, so its checks are skipped and the next tool
    // still runs.
    if (!r.ok) continue;
    const Probed got = probe(out);
    EXPECT_EQ(got.frames, c.frames);
    if (c.duration > 0) {
      EXPECT_NEAR(got.duration, c.duration, 0.15);
    }
  }
}

}  // namespace
}  // namespace glimmerdeck
