// Rotation of photos and the two geometry repair runs.
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "metadata/exif.h"
#include "platform/process.h"
#include "thumbnails/rotation.h"
#include "support/temp_home.h"
#include "thumbnails/layout.h"
#include "support/tools.h"

using namespace glimmerdeck;
using namespace glimmerdeck::thumbtest;
namespace fs = std::filesystem;

namespace {

// A 64-character key made of one repeated character, so both folder levels repeat it: 'a' gives
// aa/aa.
std::string key_of(char c) { return std::string(64, c); }

// Holds the connection lock for just this one query and frees it on return, so the caller can go
// straight on to library calls that need the same connection.
std::int64_t column(TestLibrary& lib, const char* sql, std::int64_t id) {
  auto conn = lib.state->db->lock();
  return conn->query_i64(sql, id);
}

}  // namespace

// Rotation changes only the stored angle, so the photo files need not exist. A missing angle
// counts as 0, results are brought into 0 to 359 (0 − 90 gives 270), and 45 is stored as it is
// although it is no quarter turn.
TEST(Rotation, DegreesAccumulateModulo360) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  struct Case {
    std::optional<std::int64_t> start;
    std::int32_t delta;
    std::int64_t want;
  } cases[] = {{0, 90, 90},     {0, -90, 270},  {270, 90, 0},    {0, 450, 90},
               {std::nullopt, 90, 90}, {0, 45, 45}, {90, INT32_MAX, 321}};  // 90 + INT32_MAX wraps to −2147483559, −39 mod 360
  int n = 0;
  for (const Case& c : cases) {
    std::int64_t id = lib.add_photo(home.root() / ("r" + std::to_string(n++) + ".jpg"), key_of('a'), c.start);
    EXPECT_EQ(thumbnails::rotate_photos(*lib.state, {id}, c.delta), 1);
    EXPECT_EQ(column(lib, "SELECT orientation FROM photos WHERE id = ?1", id), c.want) << c.delta;
    // One call raises the epoch by one, whatever the delta.
    EXPECT_EQ(column(lib, "SELECT cache_epoch FROM photos WHERE id = ?1", id), 1);
  }
}

TEST(Rotation, ReadsBeforeWritingAndRemovesOnlyThePhotosThumbnails) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  const fs::path root = lib.state->thumbs_root;
  std::int64_t id = lib.add_photo(home.root() / "a.jpg", key_of('a'), 0);
  std::int64_t other = lib.add_photo(home.root() / "b.jpg", key_of('b'), 0);
  std::vector<fs::path> own, kept;
  for (const char* size : {"xs", "sm", "md", "lg"}) {
    // This variant of the path function also creates the folders, which the plain ofstream writes
    // below depend on.
    own.push_back(thumbnails::thumbnail_path(root, key_of('a'), size));
    kept.push_back(thumbnails::thumbnail_path(root, key_of('b'), size));
  }
  kept.push_back(root / "aa" / "aa" / "notes.txt");
  // "xl" is not one of the known sizes, so its file survives even though it carries the rotated
  // photo's key.
  kept.push_back(thumbnails::thumbnail_path(root, key_of('a'), "xl"));
  for (const auto& p : own) std::ofstream(p) << "x";
  for (const auto& p : kept) std::ofstream(p) << "x";

  // Listed twice: both items start from the stored 0, and the epoch rises twice.
  EXPECT_EQ(thumbnails::rotate_photos(*lib.state, {id, 31337, id}, 90), 2);
  EXPECT_EQ(column(lib, "SELECT orientation FROM photos WHERE id = ?1", id), 90);
  EXPECT_EQ(column(lib, "SELECT cache_epoch FROM photos WHERE id = ?1", id), 2);
  // Rotating also stamps the row as modified.
  EXPECT_EQ(column(lib, "SELECT modified_at IS NOT NULL FROM photos WHERE id = ?1", id), 1);
  EXPECT_EQ(column(lib, "SELECT orientation FROM photos WHERE id = ?1", other), 0);
  for (const auto& p : own) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(thumbnails::rotate_photos(*lib.state, {}, 90), 0);
}

// The run swaps width and height only where the EXIF code turns the photo by a quarter and the row
// still holds the unturned size. Every other row here is a reason to leave the size alone.
TEST(Rotation, OrientationBackfillSwapsOnlyUnturnedSizesOnce) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  fs::path turned = home.root() / "turned.jpg";
  write_jpeg(turned, two_tone(40, 30, 0xff0000, 0x0000ff), 6);
  fs::path square = home.root() / "square.jpg";
  write_jpeg(square, two_tone(30, 30, 0xff0000, 0x0000ff), 6);
  fs::path upright = home.root() / "upright.jpg";
  write_jpeg(upright, two_tone(40, 30, 0xff0000, 0x0000ff), 1);

  std::int64_t raw_stored = lib.add_photo(turned, key_of('1'), 0, false, 40, 30);
  // The same turned picture, but the row already says 30 × 40. Swapping it would undo a correct
  // size.
  std::int64_t already_shown = lib.add_photo(home.root() / "copy.jpg", key_of('2'), 0, false, 30, 40);
  fs::copy_file(turned, home.root() / "copy.jpg");
  // A quarter turn leaves 30 × 30 the same, so this row must not be counted as changed.
  std::int64_t sq = lib.add_photo(square, key_of('3'), 0, false, 30, 30);
  std::int64_t up = lib.add_photo(upright, key_of('4'), 0, false, 40, 30);
  // Marked as a video, so it is skipped although the file is a JPEG with orientation code 6.
  std::int64_t video = lib.add_photo(home.root() / "v.jpg", key_of('5'), 0, true, 40, 30);
  fs::copy_file(turned, home.root() / "v.jpg");
  // Would qualify for the swap, but its row is marked deleted below and has to stay untouched.
  std::int64_t trashed = lib.add_photo(home.root() / "t.jpg", key_of('6'), 0, false, 40, 30);
  fs::copy_file(turned, home.root() / "t.jpg");
  {
    auto conn = lib.state->db->lock();
    conn->execute("UPDATE photos SET deleted_at = '2024-01-01T00:00:00' WHERE id = ?1", trashed);
  }

  // A HEIF-family still is decoded upright by its own container; its EXIF
  // orientation never turns it, so its stored size is already the displayed one.
  fs::path heic = home.root() / "turned.heic";
  const bool have_heic = try_write_by_extension(heic, two_tone(40, 30, 0xff0000, 0x0000ff), 6);
  std::int64_t heif_still = have_heic ? lib.add_photo(heic, key_of('7'), 0, false, 40, 30) : 0;

  // Of all these rows only raw_stored changes, from 40 × 30 to 30 × 40.
  EXPECT_EQ(thumbnails::backfill_photo_orientations(*lib.state), 1);
  auto size = [&](std::int64_t id) {
    return std::pair{column(lib, "SELECT width FROM photos WHERE id = ?1", id),
                     column(lib, "SELECT height FROM photos WHERE id = ?1", id)};
  };
  EXPECT_EQ(size(raw_stored), (std::pair<std::int64_t, std::int64_t>{30, 40}));
  EXPECT_EQ(size(already_shown), (std::pair<std::int64_t, std::int64_t>{30, 40}));
  EXPECT_EQ(size(sq), (std::pair<std::int64_t, std::int64_t>{30, 30}));
  EXPECT_EQ(size(up), (std::pair<std::int64_t, std::int64_t>{40, 30}));
  EXPECT_EQ(size(video), (std::pair<std::int64_t, std::int64_t>{40, 30}));
  EXPECT_EQ(size(trashed), (std::pair<std::int64_t, std::int64_t>{40, 30}));
  if (have_heic) {
    EXPECT_EQ(metadata::read_exif_orientation(heic), 6);  // the fixture carries the code
    EXPECT_EQ(size(heif_still), (std::pair<std::int64_t, std::int64_t>{40, 30}));
  }
  // A second run finds every stored size already displayed.
  EXPECT_EQ(thumbnails::backfill_photo_orientations(*lib.state), 0);
  EXPECT_EQ(size(raw_stored), (std::pair<std::int64_t, std::int64_t>{30, 40}));
}

// Fills in sizes for rows that have none. A file that cannot be probed keeps its empty size and is
// not counted, so the result is the number of rows changed, not the number tried.
TEST(Rotation, VideoDimensionBackfillCountsOnlyRowsItUpdated) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  fs::path clip = home.root() / "clip.mp4";
  // Makes a real 64 × 48 clip of 0.2 seconds, since the size has to come from an actual video.
  auto made = platform::run_process({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "color=c=red:s=64x48:d=0.2", "-pix_fmt", "yuv420p", clip.string()});
  if (!made.success()) GD_SKIP_UNLESS_CI() << "ffmpeg cannot make the fixture video";
  fs::path garbage = home.root() / "broken.mp4";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the run
  // reads it.
  std::ofstream(garbage) << "not a video";
  fs::path heic = home.root() / "still.heic";
  bool have_heic = try_write_by_extension(heic, two_tone(20, 10, 0xff0000, 0x00ff00));

  std::int64_t v = lib.add_photo(clip, key_of('a'), 0, true);
  std::int64_t bad = lib.add_photo(garbage, key_of('b'), 0, true);
  // Already has a size, and its file does not exist. The 1 × 1 must survive, because only rows
  // without a size are looked at.
  std::int64_t known = lib.add_photo(home.root() / "known.mp4", key_of('c'), 0, true, 1, 1);
  // Not a video, yet the same run also fills in sizes for HEIF-family stills.
  std::int64_t h = have_heic ? lib.add_photo(heic, key_of('d'), 0, false) : 0;

  // The clip always counts, the still only if it could be written; the broken file and the known
  // row never do.
  EXPECT_EQ(thumbnails::backfill_video_dimensions(*lib.state), have_heic ? 2 : 1);
  EXPECT_EQ(column(lib, "SELECT width FROM photos WHERE id = ?1", v), 64);
  EXPECT_EQ(column(lib, "SELECT height FROM photos WHERE id = ?1", v), 48);
  EXPECT_EQ(column(lib, "SELECT width IS NULL FROM photos WHERE id = ?1", bad), 1);
  EXPECT_EQ(column(lib, "SELECT width FROM photos WHERE id = ?1", known), 1);
  if (have_heic) {
    EXPECT_EQ(column(lib, "SELECT width FROM photos WHERE id = ?1", h), 20);
  }
}
