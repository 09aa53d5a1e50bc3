// Rendering: sizes, layout, orientation, rotation, cache hits, the external
// frame grabber and its placeholder, HEIF-family stills, concurrent writers.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/error.h"
#include "fixtures.h"
#include "imaging/resize.h"
#include "support/temp_home.h"
#include "thumbnails/layout.h"
#include "thumbnails/opener.h"
#include "thumbnails/thumbnails.h"
#include "support/tools.h"

using namespace glimmerdeck;
using namespace glimmerdeck::thumbtest;
namespace fs = std::filesystem;

namespace {

// Colours are packed as 0xRRGGBB, the same form in which the tests compare what pixel() returns.
constexpr std::uint32_t kRed = 0xff0000, kBlue = 0x0000ff;
// A full 64-digit key. Its first four characters put its thumbnails under ab/12, and later tests
// spell out those folders, so changing the start of this string breaks them.
const std::string kSha = "ab12cdef00112233445566778899aabbccddeeff00112233445566778899aabb";

// Gives each test its own temporary home, so no test can meet a thumbnail cached by another.
struct RenderFixture : ::testing::Test {
  // Must stay the first member: members are initialized in declaration order, and root and tmp are
  // both built from home.root().
  testkit::TempHome home;
  fs::path root = home.root() / "thumbs";
  // Not created by SetUp. Tests look here for the intermediate files of external programs, which
  // have to be gone once a call returns or throws.
  fs::path tmp = home.root() / "tmp";
  void SetUp() override { fs::create_directories(root); }
};

}  // namespace

// The longest side becomes exactly the requested length, enlarging if needed, and the other side
// is scaled and rounded but never drops below 1. For 1 × 5000 at 256 the width would be 0.05, yet
// 1 is expected.
TEST(ThumbnailSizes, ExactSizesRoundHalfAwayFromZero) {
  struct Case {
    std::uint32_t w, h, longest, want_w, want_h;
  } cases[] = {
      {100, 50, 512, 512, 256}, {4000, 3000, 512, 512, 384}, {1, 5000, 256, 1, 256},
      {3, 2, 5, 5, 3},  // 2 · 5/3 = 3.33 → 3
      {4, 1, 2, 2, 1},  // 0.5 rounds away from zero → 1
      {8, 3, 4, 4, 2},  // 1.5 → 2
  };
  for (const Case& c : cases) {
    auto s = imaging::fit_longest_side(c.w, c.h, c.longest);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
  }
  // Size keys are case-sensitive, and an unknown key falls back to 512 instead of failing, so "XS"
  // and "xl" both give 512.
  EXPECT_EQ(thumbnails::size_pixels("xs"), 256u);
  EXPECT_EQ(thumbnails::size_pixels("lg"), 1600u);
  EXPECT_EQ(thumbnails::size_pixels("XS"), 512u);
  EXPECT_EQ(thumbnails::size_pixels("xl"), 512u);
}

TEST(ThumbnailLayout, TwoLevelFoldersAndSafeNames) {
  fs::path root = "/r";
  // Characters one and two of the key name the first folder, characters three and four the second.
  EXPECT_EQ(thumbnails::thumbnail_path_no_create(root, kSha, "sm"), root / "ab" / "12" / (kSha + "-sm-v5.jpg"));
  // A key too short for a full second pair goes to folder "00"; here only "c" is left after "ab".
  EXPECT_EQ(thumbnails::thumbnail_path_no_create(root, "abc", "sm"), root / "ab" / "00" / "abc-sm-v5.jpg");
  // The older layout has a single folder level but the same file name, which is what lets an old
  // file be moved without being renamed.
  EXPECT_EQ(thumbnails::legacy_thumbnail_path(root, "abc", "xl"), root / "ab" / "abc-xl-v5.jpg");
  // Names that could leave the folder or hide as something else never become paths.
  for (const char* bad : {"../x", "a/b", "", "a.b"}) {
    if (std::string(bad).empty()) continue;  // an empty size key is harmless text
    EXPECT_THROW(thumbnails::thumbnail_path_no_create(root, kSha, bad), AppError) << bad;
  }
  // One character cannot fill the first folder name, so the key is refused rather than padded.
  EXPECT_THROW(thumbnails::thumbnail_path_no_create(root, "a", "sm"), AppError);
  EXPECT_THROW(thumbnails::thumbnail_path_no_create(root, "../../etc", "sm"), AppError);
}

TEST(ThumbnailPlaceholder, VerticalGradient) {
  // A request below 64 still yields 64 × 64 pixels. The gradient therefore runs over 63 steps, and
  // row 63 has exactly the end colour.
  auto img = thumbnails::placeholder_thumbnail(10);
  ASSERT_EQ(img.width, 64u);
  ASSERT_EQ(img.height, 64u);
  EXPECT_EQ(pixel(img, 0, 0), 0xf5f5f7u);
  EXPECT_EQ(pixel(img, 63, 63), 0xe5e5e7u);
  // Row 32 of 64: t = 32/63, 245 - 16t = 236.87 → 236; 247 - 16t = 238.87 → 238.
  EXPECT_EQ(pixel(img, 5, 32), 0xececeeu);
  // At 64 and above the requested size is used as it is.
  EXPECT_EQ(thumbnails::placeholder_thumbnail(1600).width, 1600u);
}

TEST_F(RenderFixture, StillSizesAndUnknownSizeKeys) {
  fs::path wide = home.root() / "wide.png";
  write_png(wide, two_tone(100, 50, kRed, kBlue));
  fs::path tall = home.root() / "tall.jpg";
  write_jpeg(tall, two_tone(1, 500, kRed, kRed));
  fs::path big = home.root() / "big.jpg";  // decoded at a reduced DCT scale, then resized exactly
  write_jpeg(big, two_tone(1001, 751, kRed, kBlue));
  // The expected sides follow from the scale: tall at "lg" is 1 · 1600/500 = 3.2, so 3 wide, and
  // big at "xs" is 751 · 256/1001 = 192.06, so 192 high. "xl" and "XS" are unknown keys and render
  // at 512.
  struct Case {
    fs::path src;
    std::string size;
    std::uint32_t w, h;
  } cases[] = {{wide, "sm", 512, 256}, {wide, "xl", 512, 256}, {wide, "XS", 512, 256},
               {wide, "xs", 256, 128}, {tall, "xs", 1, 256},   {tall, "lg", 3, 1600},
               {big, "xs", 256, 192},  {big, "sm", 512, 384}};
  for (const Case& c : cases) {
    // The key contains the source's stem, so the three sources never share a cached file. The size
    // key goes into the file name as given, even when it is unknown.
    fs::path out = thumbnails::ensure_thumbnail(root, c.src, "k" + c.src.stem().string(), c.size, 0);
    EXPECT_TRUE(out.filename().string().ends_with("-" + c.size + "-v5.jpg"));
    auto img = load(out);
    EXPECT_EQ(img.width, c.w) << c.size;
    EXPECT_EQ(img.height, c.h) << c.size;
    EXPECT_EQ(img.channels, 3);
  }
}

TEST_F(RenderFixture, ExifOrientationAndUserRotationCombine) {
  // Stored pixels: red on the left, blue on the right.
  fs::path src = home.root() / "turned.jpg";
  // The last argument is the EXIF orientation code written into the file; the stored pixels
  // themselves stay 64 × 32.
  write_jpeg(src, two_tone(64, 32, kRed, kBlue), 6);
  // With code 6 the 64 × 32 photo shows as 32 × 64, which fits 512 as 256 × 512. Another quarter
  // turn in either direction makes it 512 × 256 again, so only the corner colours tell 90 from
  // −90.
  struct Case {
    int rotation;
    std::uint32_t w, h;
    std::uint32_t first, last;  // colours at the top-left and bottom-right corners
  } cases[] = {
      {0, 256, 512, kRed, kBlue},     // EXIF 6: a quarter turn clockwise, red on top
      {90, 512, 256, kBlue, kRed},    // plus the user's quarter turn: 180° from the stored layout
      {-90, 512, 256, kRed, kBlue},   // −90 is 270: back to the stored layout
      {450, 512, 256, kBlue, kRed},   // 450 is 90
      {45, 256, 512, kRed, kBlue},    // not a quarter: no extra turn
  };
  for (const Case& c : cases) {
    // Each rotation gets its own key, so no case can be answered from another's file. Adding 1000
    // keeps a minus sign out of the key: −90 becomes 910.
    fs::path out = thumbnails::ensure_thumbnail(root, src, "turnkey" + std::to_string(c.rotation + 1000), "sm",
                                                c.rotation);
    auto img = load(out);
    EXPECT_EQ(img.width, c.w) << c.rotation;
    EXPECT_EQ(img.height, c.h) << c.rotation;
    // Sampled a few pixels in from the corner and compared with a tolerance, because JPEG does not
    // keep colours exactly.
    EXPECT_TRUE(near(pixel(img, 4, 4), c.first)) << c.rotation << " " << std::hex << pixel(img, 4, 4);
    EXPECT_TRUE(near(pixel(img, img.width - 5, img.height - 5), c.last)) << c.rotation;
  }
}

// Rotation is not part of the file name, so rotated and unrotated requests for one key and size
// share a path. Only the unrotated request may be answered from an existing file.
TEST_F(RenderFixture, CacheHitsAndFreshRendersForRotatedPhotos) {
  fs::path src = home.root() / "p.png";
  write_png(src, two_tone(40, 20, kRed, kBlue));
  fs::path first = thumbnails::ensure_thumbnail(root, src, kSha, "sm", 0);
  auto stamp = fs::last_write_time(first);
  // The source turns unreadable: a cached thumbnail is served without decoding.
  { std::ofstream(src, std::ios::trunc) << "not an image"; }
  EXPECT_EQ(thumbnails::ensure_thumbnail(root, src, kSha, "sm", 0), first);
  // An unchanged write time shows that the file was reused, not rendered again to the same path.
  EXPECT_EQ(fs::last_write_time(first), stamp);
  // A rotated photo is rendered on every request, so now decoding fails.
  EXPECT_THROW(thumbnails::ensure_thumbnail(root, src, kSha, "sm", 90), AppError);
  EXPECT_TRUE(fs::exists(first));  // a failed render leaves the old file whole
}

TEST_F(RenderFixture, LegacyFileMovesIntoTheTwoLevelLayout) {
  fs::path legacy = root / "ab" / (kSha + "-md-v5.jpg");
  fs::create_directories(legacy.parent_path());
  { std::ofstream(legacy) << "legacy bytes"; }
  // The source does not exist, so this call can succeed only by taking over the old file, never by
  // rendering.
  fs::path out = thumbnails::ensure_thumbnail(root, home.root() / "missing.jpg", kSha, "md", 0);
  EXPECT_EQ(out, root / "ab" / "12" / (kSha + "-md-v5.jpg"));
  EXPECT_FALSE(fs::exists(legacy));
  // The old bytes arrive unchanged. They are not even a JPEG, so a cached file is not decoded
  // before it is returned.
  EXPECT_EQ(read_lines(out), std::vector<std::string>{"legacy bytes"});
}

// The decoder is picked by extension, so PNG data under a .jpg name fails just like a missing
// file. Stills of these types get an error and no placeholder, unlike videos.
TEST_F(RenderFixture, MissingOrUndecodableStillFailsAndWritesNothing) {
  fs::path png_named_jpg = home.root() / "fake.jpg";
  write_png(png_named_jpg, two_tone(8, 8, kRed, kRed));
  for (fs::path src : {home.root() / "gone.jpg", png_named_jpg, home.root() / "raw.cr2"}) {
    try {
      thumbnails::ensure_thumbnail(root, src, kSha, "sm", 0);
      FAIL() << src;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Image) << e.printed();
    }
  }
  // All three sources used the same key and size, so this one path covers every attempt.
  EXPECT_FALSE(fs::exists(thumbnails::thumbnail_path_no_create(root, kSha, "sm")));
}

TEST_F(RenderFixture, VideoFrameThroughFfmpegWithExactArguments) {
  fs::path frame = home.root() / "frame.jpg";
  write_jpeg(frame, two_tone(80, 40, kRed, kBlue));
  fs::path log = home.root() / "argv.log";
  fs::path stub = home.root() / "ffmpeg-stub";
  fs::path seen = home.root() / "input.bin";
  // The stub also copies what it reads through its input argument.
  write_script(stub, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                         "'; done\ncat \"${5#file:}\" > '" + seen.string() + "'\nfor last; do :; done\ncp '" +
                         frame.string() + "' \"$last\"\n");
  // The upper-case extension checks that videos are recognized regardless of case.
  fs::path video = home.root() / "clip.MP4";
  { std::ofstream(video) << "video bytes"; }

  // The program to run is passed in, so the stub stands in for ffmpeg without touching the search
  // path.
  thumbnails::RenderTools tools{stub.string()};
  fs::path out = thumbnails::ensure_thumbnail(root, video, kSha, "sm", 0, tools);
  auto img = load(out);
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.height, 256u);
  auto argv = read_lines(log);
  // Nine fixed arguments plus the output path, which comes last and is checked separately because
  // its name differs between runs.
  ASSERT_EQ(argv.size(), 10u);
  std::vector<std::string> head(argv.begin(), argv.end() - 1);
  // ffmpeg reads the checked file through the descriptor it inherits.
  ASSERT_TRUE(head[4].starts_with("file:/dev/fd/")) << head[4];
  // The descriptor number depends on what the process has open, so it is replaced before the exact
  // comparison.
  head[4] = "file:/dev/fd/N";
  EXPECT_EQ(head, (std::vector<std::string>{"-y", "-ss", "00:00:01.000", "-i", "file:/dev/fd/N", "-frames:v", "1",
                                            "-q:v", "2"}));
  // Getting the full content shows that the descriptor was still open in the child and positioned
  // at the start of the file.
  EXPECT_EQ(read_lines(seen), std::vector<std::string>{"video bytes"});
  const fs::path tmp_out = argv.back();
  EXPECT_EQ(tmp_out.parent_path(), tmp);
  EXPECT_TRUE(tmp_out.filename().string().starts_with("gd-vthumb-"));
  EXPECT_EQ(tmp_out.filename().string().size(), std::string("gd-vthumb-").size() + 36 + 4);
  // The extracted frame is only an intermediate and is deleted once the thumbnail has been made
  // from it.
  EXPECT_TRUE(files_with_prefix(tmp, "gd-vthumb-").empty());
}

TEST_F(RenderFixture, VideoWithoutFfmpegGetsThePlaceholderOnce) {
  fs::path video = home.root() / "clip.mov";
  { std::ofstream(video) << "video bytes"; }
  fs::path log = home.root() / "runs.log";
  fs::path failing = home.root() / "ffmpeg-fails";
  write_script(failing, "echo run >> '" + log.string() + "'\nexit 1\n");
  // Two ways to have no frame: a program that cannot be started and one that starts but exits with
  // 1. Both must end in a placeholder rather than an error.
  for (const std::string& program : {(home.root() / "no-such-ffmpeg").string(), failing.string()}) {
    // Clears the placeholder cached by the previous pass; otherwise the second program would never
    // be run. The render also has to create the root folder again.
    fs::remove_all(root);
    thumbnails::RenderTools tools{program};
    fs::path out = thumbnails::ensure_thumbnail(root, video, kSha, "xs", 0, tools);
    auto img = load(out);
    EXPECT_EQ(img.width, 256u);
    EXPECT_EQ(img.height, 256u);
    // The first and last rows carry the gradient's end colours, with a tolerance of 3 for JPEG
    // loss.
    EXPECT_TRUE(near(pixel(img, 10, 0), 0xf5f5f7, 3));
    EXPECT_TRUE(near(pixel(img, 10, 255), 0xe5e5e7, 3));
  }
  // Only the failing script writes to this log, so one line means one attempt with no retry.
  EXPECT_EQ(read_lines(log).size(), 1u);
  // Served like any thumbnail afterwards: ffmpeg is not run again.
  thumbnails::ensure_thumbnail(root, video, kSha, "xs", 0, thumbnails::RenderTools{failing.string()});
  EXPECT_EQ(read_lines(log).size(), 1u);
  EXPECT_TRUE(files_with_prefix(tmp, "gd-vthumb-").empty());
}

TEST_F(RenderFixture, HeifFamilyStillsDecode) {
  for (const char* ext : {"heic", "avif"}) {
    fs::path src = home.root() / (std::string("still.") + ext);
    if (!try_write_by_extension(src, two_tone(96, 48, kRed, kBlue))) {
      GD_SKIP_UNLESS_CI() << "no " << ext << " encoder in this image library";
    }
    // With no ffmpeg to fall back on, a failed library decode would show up as a square
    // placeholder and miss the sizes below.
    thumbnails::RenderTools no_ffmpeg{(home.root() / "no-such-ffmpeg").string()};
    fs::path out = thumbnails::ensure_thumbnail(root, src, std::string("heif") + ext, "sm", 90, no_ffmpeg);
    auto img = load(out);
    // 96 × 48 turned by 90 degrees is 48 × 96, which fits 512 as 256 × 512.
    EXPECT_EQ(img.width, 256u) << ext;
    EXPECT_EQ(img.height, 512u) << ext;
    EXPECT_TRUE(near(pixel(img, 4, 4), kRed, 60)) << ext;  // a quarter turn puts the left half on top
    auto decoded = thumbnails::open_image(src);
    // Opening the image directly applies no user rotation, so the width is still the stored 96.
    EXPECT_EQ(decoded.width, 96u);
  }
}

TEST_F(RenderFixture, UnreadableHeifGetsPlaceholderAndLeavesNoTemporaryFile) {
  fs::path src = home.root() / "broken.HEIC";
  { std::ofstream(src) << "not heif"; }
  fs::path stub = home.root() / "ffmpeg-writes-garbage";
  // Exits 0 and leaves a file that is not a JPEG: the decode fails, the temp file still goes.
  write_script(stub, "for last; do :; done\necho junk > \"$last\"\n");
  // ffmpeg reported success but its output cannot be decoded, which is an error. A missing ffmpeg,
  // tried next with the same key, gives the placeholder instead.
  EXPECT_THROW(thumbnails::ensure_thumbnail(root, src, kSha, "sm", 0, thumbnails::RenderTools{stub.string()}),
               AppError);
  EXPECT_TRUE(files_with_prefix(tmp, "gd-heic-").empty());
  fs::path out = thumbnails::ensure_thumbnail(root, src, kSha, "sm", 0,
                                              thumbnails::RenderTools{(home.root() / "none").string()});
  EXPECT_EQ(load(out).width, 512u);
  EXPECT_TRUE(files_with_prefix(tmp, "gd-heic-").empty());
}

// Twelve renders from six threads write one path. Every call has to succeed, and the file left at
// the end must decode with the right size.
TEST_F(RenderFixture, ConcurrentRendersOfOneTargetLeaveOneWholeFile) {
  fs::path src = home.root() / "big.png";
  write_png(src, two_tone(300, 200, kRed, kBlue));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        // Caught inside the thread because an exception leaving a thread function ends the whole
        // process. The count is checked after the join.
        try {
          // A rotation forces a fresh render each time: every call writes the target.
          thumbnails::ensure_thumbnail(root, src, kSha, "md", 180);
        } catch (const AppError&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  fs::path target = thumbnails::thumbnail_path_no_create(root, kSha, "md");
  auto img = load(target);
  EXPECT_EQ(img.width, 1024u);
  // 200 · 1024/300 = 682.67, so 683; the half turn does not swap the sides.
  EXPECT_EQ(img.height, 683u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target.parent_path())) names.push_back(e.path().filename().string());
  // The target must be alone in its folder: a leftover partial file from any writer would appear
  // here.
  EXPECT_EQ(names, std::vector<std::string>{target.filename().string()});
}

TEST_F(RenderFixture, OpenerRoutesByFinalExtension) {
  fs::path png_as_jpg = home.root() / "a.jpg";
  write_png(png_as_jpg, two_tone(8, 8, kRed, kRed));
  fs::path heics = home.root() / "x.heics";
  { std::ofstream(heics) << "x"; }
  // PNG data named .jpg and the extension .heics both end as Image errors. The .HEIC file further
  // down fails with a different kind, because it goes through ffmpeg.
  for (const fs::path& p : {png_as_jpg, heics}) {
    try {
      thumbnails::open_image(p);
      FAIL() << p;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Image) << e.printed();
    }
  }
  // Without ffmpeg on the search path an unreadable HEIF-family file names itself.
  const char* old_path = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (home.root() / "empty-bin").c_str(), 1);
  fs::path bad = home.root() / "IMG_1.HEIC";
  { std::ofstream(bad) << "x"; }
  try {
    thumbnails::open_image(bad);
    // ADD_FAILURE rather than FAIL, which would return at once and leave the changed PATH in place
    // for later tests.
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: ffmpeg decode failed: " + bad.string());
  }
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(files_with_prefix(tmp, "gd-decode-").empty());
}
