/*
 * Checks the video editing tools and the photo reel without running a real ffmpeg. The plain tests
 * compare the strings, argument lists and frames that helper functions return. The fixture tests
 * point GLIMMERDECK_FFMPEG at a small bash script that appends its arguments to a log and exits
 * with a code read from a file; a test sets that code, runs a tool, then inspects the log, the
 * destination and the folder for leftovers. The script's folder is shared by the whole suite, so
 * its state is reset before each test, and a test that wants the log of a second run alone has to
 * delete it in between.
 */
#include "video/edit_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cmath>
#include <sstream>

#include "core/error.h"
#include "support/temp_home.h"
#include "imaging/encode.h"
#include "video/reel.h"
#include "video/tools.h"

namespace glimmerdeck::video {
namespace {

namespace fs = std::filesystem;

TEST(VideoToolTexts, NumbersChainsAndEscapes) {
  EXPECT_EQ(fixed_decimals(1.23456, 3), "1.235");
  EXPECT_EQ(fixed_decimals(1.5, 3), "1.500");
  EXPECT_EQ(fixed_decimals(0.5, 4), "0.5000");
  const std::pair<double, const char*> chains[] = {
      {2, "atempo=2.0000"},
      {8, "atempo=2.0,atempo=2.0,atempo=2.0000"},
      {0.25, "atempo=0.5,atempo=0.5000"},
      {0.5, "atempo=0.5000"},
      {0.1, "atempo=0.5,atempo=0.5,atempo=0.5,atempo=0.8000"},
  };
  // Each atempo stage stays within 0.5 to 2, so larger or smaller factors are split and the last
  // stage takes the remainder: 0.1 / 0.5 / 0.5 / 0.5 = 0.8. A factor of exactly 2 or 0.5 needs
  // just one stage.
  for (const auto& [factor, chain] : chains) EXPECT_EQ(tempo_chain(factor), chain) << factor;
  // Option-value escaping (:, \, ') first, then filter-description escaping.
  EXPECT_EQ(escape_filter_path("/t/a:b"), R"(/t/a\\:b)");
  // Comma and brackets matter only at the second level and get one backslash. The quote becomes \'
  // at the first level, and the second level then escapes both of those characters, giving \\\'.
  EXPECT_EQ(escape_filter_path("/t/x,y[z]'"), R"(/t/x\,y\[z\]\\\')");
  // A backslash is doubled at each level, so one turns into four.
  EXPECT_EQ(escape_filter_path(R"(C:\t)"), R"(C\\:\\\\t)");
}

TEST(VideoToolTexts, LivePhotoFilterAndLoopCounts) {
  // The comma inside min() is escaped so that it isn't taken for the end of the filter. min with
  // iw keeps a clip narrower than 720 from being enlarged, and -1 derives the height from the
  // aspect ratio.
  EXPECT_EQ(gif_picture_filter(12, 720), R"(fps=12,scale='min(720\,iw)':-1:flags=lanczos)");
  // The count is the total number of plays, while the text is the number of extra repeats, so 3
  // gives 2. Both 0 and 1 give no repeat, and the largest count is capped at the top of a signed
  // 32-bit integer.
  const std::pair<std::uint32_t, const char*> loops[] = {{0, "0"}, {1, "0"}, {3, "2"}, {4294967295u, "2147483647"}};
  for (const auto& [count, text] : loops) EXPECT_EQ(loop_repeat_text(count), text) << count;
}

TEST(VideoToolTexts, TrimAndSpeedArgumentLists) {
  using V = std::vector<std::string>;
  // The end of 1.0 lies before the start of 1.23456, so the length is raised to the minimum of
  // 0.050 seconds instead of going negative.
  EXPECT_EQ(trim_args({"s", "d", 1.23456, 1.0, true}, "IN", "OUT"),
            (V{"-ss", "1.235", "-i", "IN", "-t", "0.050", "-c:v", "libx264", "-preset", "medium", "-crf", "23",
               "-pix_fmt", "yuv420p", "-an", "OUT"}));
  EXPECT_EQ(trim_args({"s", "d", 0, 2.5, false}, "IN", "OUT")[5], "2.500");
  // Index 14 is where -an stood in the list above; with the last field false the sound is encoded
  // instead.
  EXPECT_EQ(trim_args({"s", "d", 0, 2.5, false}, "IN", "OUT")[14], "-c:a");
  // Timestamps are multiplied by 1 / speed, so double speed gives 0.5000, and the sound is sped up
  // by the same factor to stay in step.
  EXPECT_EQ(speed_args({"s", "d", 2, true}, "IN", "OUT"),
            (V{"-i", "IN", "-filter_complex", "[0:v]setpts=0.5000*PTS[v];[0:a]atempo=2.0000[a]", "-map", "[v]", "-map",
               "[a]", "-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p", "OUT"}));
  // Speeds below 0.1, and NaN, are raised to 0.1, hence 1 / 0.1 = 10.
  for (double slow : {0.0, -3.0, 0.05, std::nan("")}) EXPECT_EQ(speed_args({"s", "d", slow, false}, "I", "O")[3], "setpts=10.0000*PTS");
  // Speeds are capped at 8, hence 1 / 8 = 0.125.
  EXPECT_EQ(speed_args({"s", "d", 100, false}, "I", "O")[3], "setpts=0.1250*PTS");
  EXPECT_EQ(speed_args({"s", "d", 100, false}, "I", "O")[4], "-an");
}

// A stand-in for ffmpeg that records its arguments, writes the output it was
// given and exits with the code found in a file beside it.
class StubFfmpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testkit::TempDir* dir = new testkit::TempDir();  // lives as long as the process
    stub_dir_ = dir->path();
    const fs::path script = stub_dir_ / "ffmpeg";
    // The -version probe exits before the log line, so the log holds only real runs. Arguments are
    // written one per line with nothing between runs. The output is made only on exit code 0 and
    // only if the last argument starts with file:, which is stripped to get the path.
    std::ofstream(script) << "#!/bin/bash\n"
                             "d=\"$(dirname \"$0\")\"\n"
                             "if [ \"$1\" = -version ]; then exit \"$(cat \"$d/version_code\")\"; fi\n"
                             "printf '%s\\n' \"$@\" >> \"$d/argv\"\n"
                             "code=\"$(cat \"$d/code\")\"\n"
                             "last=\"${!#}\"\n"
                             "if [ \"$code\" = 0 ]; then case \"$last\" in file:*) echo made > \"${last#file:}\";; esac; fi\n"
                             "exit \"$code\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("GLIMMERDECK_FFMPEG", script.c_str(), 1);
  }
  void SetUp() override {
    exit_with(0);
    std::ofstream(stub_dir_ / "version_code") << "0";
    fs::remove(stub_dir_ / "argv");
    src_ = work_.path() / "clip.mp4";
    std::ofstream(src_) << "source bytes";
  }
  // The temporary stream closes at the end of the statement, so the code is on disk before any
  // tool starts the script.
  void exit_with(int code) { std::ofstream(stub_dir_ / "code") << code; }
  // A log that doesn't exist gives an empty list, which is how tests show that no run got past the
  // probe.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(stub_dir_ / "argv");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Counts direct entries, folders included, without descending into them.
  std::size_t files_in(const fs::path& dir) const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  static inline fs::path stub_dir_;
  testkit::TempDir work_;
  fs::path src_;
};

TEST_F(StubFfmpeg, SuccessWritesTheDestinationThroughATemporaryName) {
  const fs::path dst = work_.path() / "out.mp4";
  video_trim({src_.string(), dst.string(), 0, 1, false});
  const auto argv = calls();
  // Three arguments go in front of the list from trim_args, which is why the input, at index 3
  // there, is found at index 6 here.
  ASSERT_EQ(argv.size(), 20u);
  EXPECT_EQ(argv[0], "-y");
  // The source goes over as the descriptor it was checked through.
  EXPECT_EQ(argv[6].rfind("file:/dev/fd/", 0), 0u) << argv[6];
  const std::string out = argv.back();
  // substr(5) drops "file:". The temporary name shares the destination's folder, so it can be
  // renamed into place, and its extension, from which ffmpeg picks the format.
  EXPECT_EQ(fs::path(out.substr(5)).parent_path(), work_.path());
  EXPECT_EQ(fs::path(out).extension(), ".mp4");
  EXPECT_NE(out, "file:" + dst.string());
  EXPECT_EQ(read(dst), "made\n");
  EXPECT_EQ(read(src_), "source bytes");
  EXPECT_EQ(files_in(work_.path()), 2u);  // source and destination, nothing else
}

TEST_F(StubFfmpeg, FailuresLeaveTheOldDestinationAndNoStrayFile) {
  const fs::path dst = work_.path() / "out.png";
  std::ofstream(dst) << "old";
  exit_with(1);
  // The stub fails on its first run, so the tools with two passes report the message of their
  // first one. All of them can share a .png destination because the stub doesn't look at the
  // format.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { extract_video_frame(src_.string(), 1, dst.string()); }, "ffmpeg frame extract failed"},
      {[&] { video_trim({src_.string(), dst.string(), 0, 1, true}); }, "ffmpeg trim failed"},
      {[&] { video_speed({src_.string(), dst.string(), 2, false}); }, "ffmpeg speed failed"},
      {[&] { video_stabilize(src_.string(), dst.string()); },
       "Stabilization pass 1 failed (your FFmpeg may lack libvidstab)"},
      {[&] { live_photo_export_gif(src_.string(), dst.string(), 12, 720); }, "Palette gen failed"},
      {[&] { live_photo_loop(src_.string(), dst.string(), 3); }, "Loop render failed"},
      {[&] { live_photo_export_video(src_.string(), dst.string()); }, "Live photo export failed"},
      {[&] { live_photo_bounce(src_.string(), dst.string()); }, "Bounce render failed"},
      {[&] { live_photo_export_still(src_.string(), 0.5, dst.string()); }, "ffmpeg frame extract failed"},
  };
  for (const auto& [run, text] : cases) {
    try {
      run();
      ADD_FAILURE() << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Other);
      EXPECT_EQ(e.text(), text);
    }
    EXPECT_EQ(read(dst), "old");
    EXPECT_EQ(files_in(work_.path()), 2u);
  }
}

TEST_F(StubFfmpeg, RefusesTheSourceAsDestinationAndAMissingFfmpeg) {
  // This path and the symlink below differ from the source as text but lead to the same file, so
  // comparing strings would not catch them.
  const std::string via_dots = (work_.path() / "sub" / ".." / "clip.mp4").string();
  fs::create_directory(work_.path() / "sub");
  EXPECT_THROW(video_trim({src_.string(), via_dots, 0, 1, false}), AppError);
  fs::create_symlink(src_, work_.path() / "link.mp4");
  EXPECT_THROW(video_stabilize(src_.string(), (work_.path() / "link.mp4").string()), AppError);
  // An empty log shows that both refusals came before ffmpeg was run on the source.
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(read(src_), "source bytes");

  std::ofstream(stub_dir_ / "version_code") << "1";
  try {
    video_speed({src_.string(), (work_.path() / "o.mp4").string(), 2, false});
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: FFmpeg not found in PATH");
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(probe_ffmpeg());
}

TEST_F(StubFfmpeg, StabiliseEscapesAnOddTemporaryFolderAndRemovesItsTransforms) {
  // The name holds the characters that filter escaping has to deal with: colon, comma, quote,
  // brackets and a backslash.
  const fs::path tmp = work_.path() / "t:m,p'[x]\\y";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer from getenv. After that, old
  // only tells whether the variable was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const fs::path dst = work_.path() / "steady.mp4";
  video_stabilize(src_.string(), dst.string());
  // Restored before the first check, since a failing ASSERT leaves the test at once and later
  // tests would inherit the odd folder.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  const auto argv = calls();
  std::string detect;
  for (const auto& a : argv)
    if (a.rfind("vidstabdetect=result=", 0) == 0) detect = a;
  ASSERT_FALSE(detect.empty());
  const std::string prefix = "vidstabdetect=result=" + escape_filter_path(tmp.string()) + "/glimmerdeck_stab_";
  EXPECT_EQ(detect.rfind(prefix, 0), 0u) << detect;
  // After the prefix come 32 characters that make up the name and a four-character ending.
  EXPECT_EQ(detect.size(), prefix.size() + 32 + 4);
  EXPECT_EQ(files_in(tmp), 0u);
  EXPECT_EQ(read(dst), "made\n");

  // The GIF's palette pass writes its palette into the temporary folder; it
  // is gone afterwards and the second pass read it as its second input.
  ::setenv("TMPDIR", tmp.c_str(), 1);
  live_photo_export_gif(src_.string(), (work_.path() / "a.gif").string(), 12, 720);
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  EXPECT_EQ(files_in(tmp), 0u);
  EXPECT_EQ(read(work_.path() / "a.gif"), "made\n");
}

TEST(ReelTexts, ThemesSizesAndPlaylist) {
  EXPECT_EQ(shortest_decimal(reel_theme("rhythm").seconds_per_photo), "1.5");
  EXPECT_EQ(shortest_decimal(reel_theme("action").fade_in_seconds), "0.3");
  // Theme names are case-sensitive, and a name that doesn't match falls back to 3 seconds.
  EXPECT_EQ(shortest_decimal(reel_theme("Rhythm").seconds_per_photo), "3");
  EXPECT_EQ(shortest_decimal(reel_theme("sentimental").fade_in_seconds), "0.8");
  // The height is 9/16 of the width, and both are rounded down to even numbers, which yuv420p
  // needs: 1000 gives 562.5 and so 562, while 17 gives 16 × 8.
  const std::pair<std::optional<std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>> sizes[] = {
      {std::nullopt, {1920, 1080}}, {1280, {1280, 720}}, {1000, {1000, 562}}, {17, {16, 8}}, {7680, {7680, 4320}}};
  for (const auto& [dim, want] : sizes) {
    const FrameSize f = reel_frame_size(dim);
    EXPECT_EQ(std::make_pair(f.width, f.height), want);
  }
  for (std::uint32_t bad : {0u, 15u, 7681u}) {
    try {
      reel_frame_size(bad);
      ADD_FAILURE() << bad;
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), "Invalid input: max_dim must be between 16 and 7680");
    }
  }
  // The last photo is listed again without a duration, because the concat demuxer may otherwise
  // ignore the duration given for it.
  EXPECT_EQ(concat_playlist({"/w/frame_0000.jpg"}, 3),
            "file '/w/frame_0000.jpg'\nduration 3\nfile '/w/frame_0000.jpg'\n");
  // A quote can't be escaped inside single quotes, so the text closes them, adds \' and opens them
  // again.
  EXPECT_EQ(concat_playlist({"/it's/f.jpg", "/b/g.jpg"}, 1.5),
            "file '/it'\\''s/f.jpg'\nduration 1.5\nfile '/b/g.jpg'\nduration 1.5\nfile '/b/g.jpg'\n");
}

TEST(ReelFrames, FittedInsideTheFrameOnBlack) {
  testkit::TempDir dir;
  // Flat grey 200, or a horizontal ramp from 0 to 255.
  auto photo = [&](const char* name, std::uint32_t w, std::uint32_t h, std::uint8_t channels, bool ramp = false) {
    imaging::Image img{w, h, channels, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * channels, 200)};
    // i / channels % w is the pixel's column, and dividing by w - 1 makes the last column exactly
    // 255. A ramp therefore needs a width above 1.
    if (ramp)
      for (std::size_t i = 0; i < img.pixels.size(); ++i)
        img.pixels[i] = static_cast<std::uint8_t>(std::lround(255.0 * (i / channels % w) / (w - 1)));
    if (channels == 4)
      for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 0;  // fully transparent
    const fs::path p = dir.path() / name;
    imaging::write_image_file(p, img);
    return p;
  };
  const FrameSize size{64, 36};
  struct Case {
    fs::path photo;
    std::uint32_t x0, y0, w, h;
    int tolerance = 0;  // JPEG's rounding inside the photo
    bool ramp = false;  // the photo's ramp scaled to the fitted width, not grey 200
  };
  // The rectangles follow from the tighter side: 80 × 60 scales by 36 / 60 to 48 × 36, leaving (64
  // - 48) / 2 = 8 on each side. Fractions are dropped, so 120 × 40 becomes 64 × 21 (from 21.3) and
  // starts at row 7 (from 7.5).
  const Case cases[] = {
      {photo("four_three.png", 80, 60, 3), 8, 0, 48, 36},    // narrower than 16:9: bands left and right
      {photo("portrait.png", 30, 40, 3), 18, 0, 27, 36},
      {photo("panorama.png", 120, 40, 3), 0, 7, 64, 21},     // wider: bands above and below
      {photo("small.png", 16, 9, 3), 0, 0, 64, 36},          // enlarged
      {photo("four_three.jpg", 400, 300, 3), 8, 0, 48, 36, 2},  // reduced on load to 50×38, then resized
      {photo("exact.jpg", 512, 288, 3), 0, 0, 64, 36, 2},       // reduced on load to the frame itself
      {photo("portrait.jpg", 300, 400, 3), 18, 0, 27, 36, 2},
      {photo("ramp.jpg", 960, 320, 3, true), 0, 7, 64, 21, 2, true},  // reduced on load to 120×40, then resized
  };
  for (const auto& c : cases) {
    const imaging::Image f = reel_frame(c.photo, size);
    ASSERT_EQ(f.width, 64u);
    ASSERT_EQ(f.height, 36u);
    ASSERT_EQ(f.channels, 3);
    for (std::uint32_t y = 0; y < 36; ++y) {
      for (std::uint32_t x = 0; x < 64; ++x) {
        const bool inside = x >= c.x0 && x < c.x0 + c.w && y >= c.y0 && y < c.y0 + c.h;
        const int v = f.row(y)[x * 3];
        if (inside) {
          // The ramp is sampled at pixel centres, hence the 0.5: over 64 columns the first expects
          // 2 and the last 253, not 0 and 255.
          const int want = c.ramp ? static_cast<int>(std::lround(255.0 * (x - c.x0 + 0.5) / c.w)) : 200;
          EXPECT_LE(std::abs(v - want), c.tolerance) << c.photo << " " << x << "," << y;
        } else {
          EXPECT_EQ(v, 0) << c.photo << " " << x << "," << y;
        }
      }
    }
  }
  const imaging::Image clear = reel_frame(photo("clear.png", 64, 36, 4), size);
  // Index 30 is the red byte of column 10. The photo's colour there is still 200 beneath its zero
  // alpha, so a frame that merely dropped the alpha would fail.
  EXPECT_EQ(clear.row(10)[30], 0);  // transparency shows black
}

TEST_F(StubFfmpeg, ReelArgumentsOutputAndWorkFolder) {
  std::vector<std::string> photos;
  for (int i = 0; i < 2; ++i) {
    imaging::Image img{40, 30, 3, std::vector<std::uint8_t>(40 * 30 * 3, 90)};
    photos.push_back((work_.path() / ("p" + std::to_string(i) + ".jpg")).string());
    imaging::write_jpeg_file(photos.back(), img, 90);
  }
  const fs::path out = work_.path() / "reel.mp4";
  std::ofstream(out) << "old reel";
  // Takes the options by value so that each call consumes its own copy and base can be reused.
  auto reel = [&](ReelOptions o) -> std::string {
    try {
      render_memory_reel(std::move(o));
    } catch (const AppError& e) {
      return e.printed();
    }
    return "ok";
  };
  auto no_work_folder = [&] {
    for (const auto& e : fs::directory_iterator(work_.path()))
      if (e.path().filename().string().rfind(".reel_tmp_", 0) == 0) return false;
    return true;
  };
  // The clip from SetUp serves as the music track; the stub never decodes it.
  ReelOptions base{photos, out.string(), "rhythm", src_.string(), "t", "s", 64};

  exit_with(3);
  EXPECT_EQ(reel(base), "Other: FFmpeg exited with status exit code: 3");
  EXPECT_TRUE(no_work_folder());
  EXPECT_EQ(read(out), "old reel");
  EXPECT_EQ(files_in(work_.path()), 4u);  // clip, two photos, the old reel

  exit_with(0);
  // The failed run above was logged too, and the log is only ever appended to.
  fs::remove(stub_dir_ / "argv");
  EXPECT_EQ(reel(base), "ok");
  const auto argv = calls();
  ASSERT_EQ(argv.size(), 29u);
  using V = std::vector<std::string>;
  EXPECT_EQ(V(argv.begin(), argv.begin() + 7), (V{"-y", "-loglevel", "error", "-f", "concat", "-safe", "0"}));
  EXPECT_EQ(argv[7], "-i");
  EXPECT_EQ(fs::path(argv[8]).filename(), "concat.txt");
  // The playlist sits in a work folder that is itself created beside the output, which is where
  // no_work_folder looks for leftovers.
  EXPECT_EQ(fs::path(argv[8].substr(5)).parent_path().parent_path(), work_.path());
  EXPECT_EQ(argv[9], "-i");
  EXPECT_EQ(argv[10].rfind("file:/dev/fd/", 0), 0u) << argv[10];
  EXPECT_EQ(argv[11], "-shortest");
  EXPECT_EQ(argv[13], "fps=30,format=yuv420p,fade=t=in:st=0:d=0.4");
  EXPECT_EQ(V(argv.end() - 5, argv.end() - 1), (V{"-c:a", "aac", "-b:a", "160k"}));
  EXPECT_EQ(read(out), "made\n");
  EXPECT_TRUE(no_work_folder());

  fs::remove(stub_dir_ / "argv");
  ReelOptions silent = base;
  silent.music_path.reset();
  silent.theme = "sentimental";
  EXPECT_EQ(reel(silent), "ok");
  const auto quiet = calls();
  EXPECT_EQ(quiet[quiet.size() - 2], "-an");
  // Without music, the second -i, its path and -shortest are gone, so the filter moves from index
  // 13 to 10.
  EXPECT_EQ(quiet[10], "fps=30,format=yuv420p,fade=t=in:st=0:d=0.8");

  // Refusals before anything starts; the probe comes first.
  ReelOptions none = base;
  none.photo_paths.clear();
  EXPECT_EQ(reel(none), "Invalid input: No photos selected");
  ReelOptions onto_photo = base;
  onto_photo.output_path = photos[1];
  EXPECT_EQ(reel(onto_photo).rfind("Invalid input: ", 0), 0u);
  ReelOptions onto_music = base;
  // The folder x doesn't exist, so the clash with the music has to be found even though the path
  // can't be followed literally.
  onto_music.output_path = (work_.path() / "x" / ".." / "clip.mp4").string();
  EXPECT_EQ(reel(onto_music).rfind("Invalid input: ", 0), 0u);
  ReelOptions tiny = base;
  tiny.max_dim = 8;
  EXPECT_EQ(reel(tiny), "Invalid input: max_dim must be between 16 and 7680");
  ReelOptions broken = base;
  // The unreadable entry stands after two good photos, and the check below makes sure that no
  // half-filled work folder is left.
  broken.photo_paths.push_back((work_.path() / "notes.txt").string());
  EXPECT_EQ(reel(broken).rfind("Image error: ", 0), 0u);
  EXPECT_TRUE(no_work_folder());
  std::ofstream(stub_dir_ / "version_code") << "1";
  // The same empty selection was refused for its photos earlier; now the missing ffmpeg is
  // reported instead, which pins the order of the two checks.
  EXPECT_EQ(reel(none),
            "Other: FFmpeg not found in PATH. Install from https://ffmpeg.org/download.html and ensure it is on the "
            "system path.");
  EXPECT_EQ(read(src_), "source bytes");
}

}  // namespace
}  // namespace glimmerdeck::video
