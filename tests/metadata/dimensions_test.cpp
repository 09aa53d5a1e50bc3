// Video dimensions through ffprobe: the exact argument list, the answer's
// parsing, and every failure leaving the dimensions absent.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "file_safety/input_file.h"
#include "metadata/exif.h"
#include "metadata/exif_fixture.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "video/tools.h"
#include "support/tools.h"

namespace glimmerdeck::metadata {
namespace {

namespace fs = std::filesystem;

// The located ffprobe is fixed for the whole process, so the stub is put in
// place before any test runs; its behaviour is chosen per test by GD_STUB_MODE.
const fs::path& stub_dir() {
  // Built once, on the first call; later calls return the same directory.
  static const fs::path dir = [] {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gd-ffprobe-stub-XXXXXX";
    fs::path d = ::mkdtemp(tmpl);
    // The stub first records its arguments, one per line, if GD_STUB_ARGS names a file. It then
    // gives the canned answer for the mode; with no mode set it hands over to the real ffprobe
    // found on the PATH. The temporary stream closes at the end of the statement, so the script is
    // complete before it is made executable.
    std::ofstream(d / "ffprobe") << "#!/bin/sh\n"
                                    "[ -n \"$GD_STUB_ARGS\" ] && printf '%s\\n' \"$@\" > \"$GD_STUB_ARGS\"\n"
                                    "case \"$GD_STUB_MODE\" in\n"
                                    "  fail) exit 1;;\n"
                                    "  garbage) echo 'no size here'; exit 0;;\n"
                                    "  sized) echo '{\"streams\":[{\"width\":1920,\"height\":1080}]}'; exit 0;;\n"
                                    "  turned) echo '{\"streams\":[{\"width\":1920,\"height\":1080,"
                                    "\"side_data_list\":[{\"rotation\":-90}]}]}'; exit 0;;\n"
                                    "  tagged) echo '{\"streams\":[{\"width\":1920,\"height\":1080,"
                                    "\"tags\":{\"rotate\":\"270\"}}]}'; exit 0;;\n"
                                    "  flat) echo '1920x1080x'; exit 0;;\n"
                                    "  *) exec ffprobe \"$@\";;\n"
                                    "esac\n";
    ::chmod((d / "ffprobe").c_str(), 0755);
    ::setenv("GLIMMERDECK_FFPROBE", (d / "ffprobe").c_str(), 1);
    // atexit accepts only a plain function, so the lambda cannot capture the path and reads it
    // from this static. Because the string is built before the handler is registered, the handler
    // runs before the string is destroyed.
    static const std::string keep = d.string();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(keep, ec);
    });
    return d;
  }();
  return dir;
}
// Initialising this variable runs stub_dir() during program start, ahead of any test that could
// make the program look up ffprobe.
[[maybe_unused]] const bool kStubReady = !stub_dir().empty();

class Dimensions : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // The environment belongs to the whole process, so a mode left set would answer for the next
  // test that expects the real probe.
  void TearDown() override {
    ::unsetenv("GD_STUB_MODE");
    ::unsetenv("GD_STUB_ARGS");
  }
  // Makes a two-frame 64x48 clip with ffmpeg. An empty path means that ffmpeg is missing or
  // failed, and callers check for it before going on.
  fs::path make_video(const std::string& name) {
    const fs::path out = dir.path() / name;
    auto r = platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-frames:v",
                                    "2", "-pix_fmt", "yuv420p", out.string()});
    if (!r.success()) return {};
    return out;
  }
};

TEST_F(Dimensions, VideoSizeFromProbeWithExactArguments) {
  // Confirms that the program really located the stub; otherwise the recorded arguments below
  // would mean nothing.
  ASSERT_EQ(video::ffprobe_path(), (stub_dir() / "ffprobe").string());
  const fs::path video = make_video("clip.mp4");
  if (video.empty()) GD_SKIP_UNLESS_CI() << "ffmpeg cannot make a fixture here";
  const fs::path args = dir.path() / "args.txt";
  ::setenv("GD_STUB_ARGS", args.c_str(), 1);
  // No mode is set, so the stub records the arguments and then runs the real ffprobe. One call
  // thus checks both the command line and a genuine answer.
  auto d = read_dimensions(video);
  EXPECT_EQ(d.width, 64u);
  EXPECT_EQ(d.height, 48u);
  std::ifstream in(args);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  const std::vector<std::string> want = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "stream=width,height:stream_side_data=rotation:stream_tags=rotate",
                                         "-of", "json"};
  // The extra argument is the input, which comes last and is matched by pattern below because the
  // descriptor number varies.
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), want);
  // The input is the descriptor the probe inherits, never the name.
  EXPECT_TRUE(std::regex_match(got.back(), std::regex("file:/dev/fd/[0-9]+"))) << got.back();
}

// The probe reads the file that was opened and checked: a name swapped for
// another video right after the open changes nothing.
TEST_F(Dimensions, TheProbeReadsTheOpenedFileNotItsName) {
  const fs::path video = make_video("clip.mp4");
  if (video.empty()) GD_SKIP_UNLESS_CI() << "ffmpeg cannot make a fixture here";
  const fs::path other = dir.path() / "other.mp4";
  ASSERT_TRUE(platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x96:rate=5",
                                     "-frames:v", "2", "-pix_fmt", "yuv420p", other.string()})
                  .success());
  // The hook runs once the file is open and renames the 32x96 clip over its name. The open
  // descriptor still refers to the 64x48 clip, so a probe that went by name would report 32x96.
  file_safety::set_input_opened_hook([&](const fs::path& opened) {
    if (opened == video) fs::rename(other, video);
  });
  const auto d = read_dimensions(video);
  // The hook holds references to this test's local paths and must be removed before they go out of
  // scope.
  file_safety::set_input_opened_hook({});
  EXPECT_FALSE(fs::exists(other));  // the swap happened
  EXPECT_EQ(d.width, 64u);
  EXPECT_EQ(d.height, 48u);
}

// A phone's portrait video is stored landscape with a quarter turn in its
// display matrix: the size kept is the one it is shown at.
TEST_F(Dimensions, AVideoTurnedByItsDisplayMatrixIsSizedUpright) {
  const fs::path video = make_video("portrait.mp4");
  if (video.empty()) GD_SKIP_UNLESS_CI() << "ffmpeg cannot make a fixture here";
  // Changes only the rotation stored in the file; the frames remain 64x48. A quarter turn swaps
  // the sides, so 48x64 is expected.
  ASSERT_TRUE(platform::run_quietly_ok({"exiftool", "-q", "-overwrite_original", "-Rotation=90", video.string()}));
  const auto d = read_dimensions(video);
  EXPECT_EQ(d.width, 48u);
  EXPECT_EQ(d.height, 64u);
}

TEST_F(Dimensions, ProbeAnswersAreParsedStrictly) {
  // Sixteen zero bytes are enough, since the stub answers without reading its input.
  const fs::path fake = dir.path() / "x.mov";
  testfx::write_bytes(fake, testfx::Bytes(16, 0));
  // "turned" and "tagged" state a quarter turn in two ways, as side data of -90 and as a rotate
  // tag of 270. Both swap 1920x1080, so the width becomes 1080. "flat" holds the right numbers but
  // is not JSON, and gives no width.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {"fail", std::nullopt}, {"garbage", std::nullopt}, {"flat", std::nullopt},
      {"sized", 1920u},       {"turned", 1080u},          {"tagged", 1080u}};
  for (const auto& [mode, width] : cases) {
    ::setenv("GD_STUB_MODE", mode, 1);
    EXPECT_EQ(read_dimensions(fake).width, width) << mode;
  }
  // Extensions outside the probe list never start it.
  ::setenv("GD_STUB_MODE", "sized", 1);
  // The stub would answer 1920 if it were started, so a missing width shows that this extension
  // was not probed.
  testfx::write_bytes(dir.path() / "x.cr2", testfx::Bytes(16, 0));
  EXPECT_FALSE(read_dimensions(dir.path() / "x.cr2").width);
}

TEST_F(Dimensions, ANameThatLooksLikeAnOptionNeverReachesTheProbe) {
  ::setenv("GD_STUB_MODE", "sized", 1);
  const fs::path args = dir.path() / "args.txt";
  ::setenv("GD_STUB_ARGS", args.c_str(), 1);
  testfx::write_bytes(dir.path() / "-i.mp4", testfx::Bytes(16, 0));
  const auto cwd = fs::current_path();
  // The name has to be passed relative, because an absolute path would not begin with a dash. The
  // working directory is shared by the process and is put back right after the call.
  fs::current_path(dir.path());
  auto d = read_dimensions("-i.mp4");
  fs::current_path(cwd);
  EXPECT_EQ(d.width, 1920u);
  std::ifstream in(args);
  std::string last;
  // Keeps only the final recorded line, which is the input argument.
  for (std::string line; std::getline(in, line);) last = line;
  EXPECT_TRUE(std::regex_match(last, std::regex("file:/dev/fd/[0-9]+"))) << last;
}

}  // namespace
}  // namespace glimmerdeck::metadata
