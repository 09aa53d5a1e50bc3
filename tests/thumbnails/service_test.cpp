// The command-level operations: lookups, batches (never holding the main
// connection while rendering), re-baking and the LAN server's path lookup.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/error.h"
#include "core/paths.h"
#include "fixtures.h"
#include "support/temp_home.h"
#include "thumbnails/layout.h"
#include "thumbnails/service.h"
#include "thumbnails/thumbnails.h"

using namespace glimmerdeck;
using namespace glimmerdeck::thumbtest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds a distinct 64-character key per number: 1 gives "cd1001" followed by e's. For numbers
// below 100 the folders are always cd/10.
std::string sha_of(int i) {
  std::string s = "cd" + std::to_string(1000 + i);
  s.resize(64, 'e');
  return s;
}

}  // namespace

TEST(ThumbnailService, GetThumbnailLooksUpAndRecordsUse) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  fs::path src = home.root() / "a.png";
  write_png(src, two_tone(64, 32, 0xff0000, 0x00ff00));
  std::int64_t id = lib.add_photo(src, sha_of(1));
  // A row without a content hash. Its file is an exact copy of the first one, so only the naming
  // differs.
  std::int64_t unhashed = lib.add_photo(src.parent_path() / "b.png", std::nullopt);
  fs::copy_file(src, src.parent_path() / "b.png");

  fs::path out = thumbnails::get_thumbnail(*lib.state, id, "xs");
  EXPECT_EQ(out, lib.state->thumbs_root / "cd" / "10" / (sha_of(1) + "-xs-v5.jpg"));
  EXPECT_EQ(load(out).width, 256u);
  // Without a hash the photo's uuid names the file.
  fs::path by_uuid = thumbnails::get_thumbnail(*lib.state, unhashed, "xs");
  {
    // The block frees the connection again before the next get_thumbnail call.
    auto conn = lib.state->db->lock();
    auto uuid = conn->query_opt_text("SELECT uuid FROM photos WHERE id = ?1", unhashed);
    EXPECT_EQ(by_uuid.filename().string(), *uuid + "-xs-v5.jpg");
    // Each successful request leaves one row in thumb_lru, keyed by the thumbnail's path and
    // holding its real file size.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM thumb_lru"), 2);
    EXPECT_EQ(conn->query_i64("SELECT size_bytes FROM thumb_lru WHERE path = ?1", out.string()),
              static_cast<std::int64_t>(fs::file_size(out)));
  }
  try {
    // An id with no row surfaces as the database's own error, unlike thumbnail_file_for_photo,
    // which reports "photo not found".
    thumbnails::get_thumbnail(*lib.state, 9999, "xs");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Database error: Query returned no rows");
  }
}

TEST(ThumbnailService, BatchCountsFoundPhotosAndRendersThemInParallel) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    fs::path src = home.root() / ("p" + std::to_string(i) + ".png");
    write_png(src, two_tone(40 + i, 30, 0x102030, 0x405060));
    ids.push_back(lib.add_photo(src, sha_of(i)));
  }
  // The row exists but its file was never written, so the lookup succeeds and the render fails.
  std::int64_t broken = lib.add_photo(home.root() / "missing.jpg", sha_of(99));
  std::vector<std::int64_t> asked = ids;
  asked.push_back(424242);  // unknown: skipped and not counted
  asked.push_back(broken);  // found but fails to render: counted
  // Six good photos plus the broken one make 7. The result counts rows found, not thumbnails made,
  // and one failure does not stop the rest.
  EXPECT_EQ(thumbnails::ensure_thumbnails_batch(*lib.state, asked, "sm"), 7);
  for (int i = 0; i < 6; ++i)
    EXPECT_TRUE(fs::exists(thumbnails::thumbnail_path_no_create(lib.state->thumbs_root, sha_of(i), "sm")));
  EXPECT_FALSE(fs::exists(thumbnails::thumbnail_path_no_create(lib.state->thumbs_root, sha_of(99), "sm")));
  {
    auto conn = lib.state->db->lock();
    // Only finished thumbnails are recorded as used, so the broken photo adds no row.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM thumb_lru"), 6);
  }

  // Parallel, observed: each of two renders waits (bounded) until the other
  // has begun too, which a one-at-a-time batch never lets happen. A render
  // that gives up takes its mark back, so renders run one after the other
  // (retries included) never meet.
  fs::path frame = home.root() / "frame.jpg";
  write_jpeg(frame, two_tone(32, 16, 0xff0000, 0x0000ff));
  fs::path arrivals = home.root() / "arrivals";
  fs::create_directories(arrivals);
  // Each run marks its arrival with a file named after its own process id ($$), then polls every
  // 0.05 seconds. After 400 tries, about 20 seconds, it gives up and exits with 1.
  fs::path stub = home.root() / "meeting-ffmpeg";
  write_script(stub, "touch '" + arrivals.string() + "/'$$\ni=0\nwhile [ $(ls '" + arrivals.string() +
                         "' | wc -l) -lt 2 ]; do [ $i -ge 400 ] && { rm -f '" + arrivals.string() +
                         "/'$$; exit 1; }; sleep 0.05; i=$((i+1)); done\n"
                         "touch '" + (home.root() / "met").string() + "'\nfor last; do :; done\ncp '" +
                         frame.string() + "' \"$last\"\n");
  std::vector<std::int64_t> videos;
  for (int i = 0; i < 2; ++i) {
    fs::path video = home.root() / ("v" + std::to_string(i) + ".mp4");
    { std::ofstream(video) << "x"; }
    videos.push_back(lib.add_photo(video, sha_of(50 + i), 0, true));
  }
  EXPECT_EQ(thumbnails::ensure_thumbnails_batch(*lib.state, videos, "xs", thumbnails::RenderTools{stub.string()}), 2);
  // The count of 2 alone proves nothing about overlap, since failed renders count too. The "met"
  // file is written only after both marks were present at once.
  EXPECT_TRUE(fs::exists(home.root() / "met")) << "the two renders never ran at the same time";
}

TEST(ThumbnailService, BatchDoesNotHoldTheMainConnectionWhileRendering) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  fs::path frame = home.root() / "frame.jpg";
  write_jpeg(frame, two_tone(32, 16, 0xff0000, 0x0000ff));
  // Two marker files steer the test: the stub creates the first once rendering has begun, and the
  // test creates the second to let it finish.
  fs::path started = home.root() / "started", release = home.root() / "release";
  fs::path stub = home.root() / "slow-ffmpeg";
  // Signals that rendering has begun, then waits (bounded) to be released.
  write_script(stub, "touch '" + started.string() + "'\ni=0\nwhile [ ! -e '" + release.string() +
                         "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\nfor last; do :; done\ncp '" +
                         frame.string() + "' \"$last\"\n");
  fs::path video = home.root() / "v.mp4";
  { std::ofstream(video) << "x"; }
  std::int64_t id = lib.add_photo(video, sha_of(7), 0, true);

  // Runs on its own thread so that the test can use the database while the render is stuck in the
  // stub.
  auto batch = std::async(std::launch::async, [&] {
    return thumbnails::ensure_thumbnails_batch(*lib.state, {id}, "xs", thumbnails::RenderTools{stub.string()});
  });
  for (int i = 0; i < 200 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  // If this fails, the test returns and the future's destructor waits for the batch. The stub's
  // limit of 100 polls keeps that wait finite.
  ASSERT_TRUE(fs::exists(started));
  // The lock is tried on another thread, so a batch that holds it shows up as a timeout here
  // instead of hanging the test.
  auto probe = std::async(std::launch::async, [&] {
    auto conn = lib.state->db->lock();
    return conn->query_i64("SELECT COUNT(*) FROM photos");
  });
  // Two seconds is well under the stub's own wait of about five, so the render is still in
  // progress when this is decided. As a non-fatal check, it lets the release file be written
  // either way.
  EXPECT_EQ(probe.wait_for(2s), std::future_status::ready) << "the batch held the lock while rendering";
  { std::ofstream(release) << ""; }
  EXPECT_EQ(batch.get(), 1);
  EXPECT_EQ(probe.get(), 1);
  EXPECT_EQ(load(thumbnails::thumbnail_path_no_create(lib.state->thumbs_root, sha_of(7), "xs")).width, 256u);
}

// Clearing reaches files in the first and second folder level only. Thumbnails go by their name,
// while files under preview go without the usual suffix; everything else has to stay.
TEST(ThumbnailService, RebakeRemovesExactlyTheCachedImages) {
  testkit::TempHome home;
  fs::path root = home.root() / "data" / "thumbnails";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  const std::vector<fs::path> removed = {
      root / "ab" / "12" / "ab12-sm-v5.jpg", root / "ab" / "12" / "ab12-lg-v5.jpg",
      root / "ab" / "ab99-xs-v5.jpg",  // one-level layout
      root / "preview" / "42-3.jpg",   root / "cd" / "00" / "cde-md-v5.jpg"};
  const std::vector<fs::path> kept = {
      root / "notes.txt", root / "root-sm-v5.jpg",                   // files lying in the root
      root / "ab" / "12" / "readme.txt", root / "ab" / "desktop.ini",  // not thumbnails
      root / "ab" / "12" / "deeper" / "x-sm-v5.jpg",                   // below the second level
      root / "_imports" / "src" / "IMG-sm-v5.jpg",                     // downloads are never cache
      root.parent_path() / "_imports" / "uuid" / "photo.jpg"};
  for (const auto& p : removed) touch(p);
  for (const auto& p : kept) touch(p);
  // An empty folder, to check that clearing deletes files but no folders.
  fs::create_directories(root / "ef" / "01");

  EXPECT_EQ(thumbnails::rebake_all_thumbnails(root), static_cast<std::int64_t>(removed.size()));
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  for (const char* dir : {"ab/12", "cd/00", "ef/01", "preview"}) EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
  // A root that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(thumbnails::rebake_all_thumbnails(root / "missing"), 0);
}

// This lookup only works out a path: neither the photo nor a thumbnail exists on disk here, and
// nothing is rendered.
TEST(ThumbnailService, ThumbnailFileForPhoto) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  std::int64_t hashed = lib.add_photo(home.root() / "a.jpg", sha_of(3));
  std::int64_t unhashed = lib.add_photo(home.root() / "b.jpg", std::nullopt);
  std::int64_t trashed = lib.add_photo(home.root() / "c.jpg", sha_of(4));
  {
    auto conn = lib.state->db->lock();
    conn->execute("UPDATE photos SET deleted_at = '2024-01-01T00:00:00' WHERE id = ?1", trashed);
  }
  // The root is process-wide. The expected path is built from the value read back, so the check
  // does not depend on which call set it.
  core::set_thumbs_root_once(lib.state->thumbs_root);
  const fs::path root = core::thumbs_root_global();
  EXPECT_EQ(thumbnails::thumbnail_file_for_photo(*lib.state->db, hashed, "lg"),
            root / "cd" / "10" / (sha_of(3) + "-lg-v5.jpg"));
  // A photo without a hash, one marked deleted and an unknown id all give the same message. There
  // is no fallback to the uuid here, unlike in get_thumbnail.
  for (std::int64_t id : {unhashed, trashed, std::int64_t{777}}) {
    try {
      thumbnails::thumbnail_file_for_photo(*lib.state->db, id, "lg");
      // Non-fatal, so the remaining ids are still checked after a failure.
      ADD_FAILURE() << id;
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), "Invalid input: photo not found");
    }
  }
}
