// The cache cap, clearing the cache and the disk-usage report.
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "fixtures.h"
#include "thumbnails/cache.h"
#include "support/temp_home.h"
#include "thumbnails/layout.h"

using namespace glimmerdeck;
using namespace glimmerdeck::thumbtest;
namespace fs = std::filesystem;

namespace {

// Creates missing parent directories first. The stream closes on return, so the file has its full
// size when the caller goes on.
void write_bytes(const fs::path& p, std::size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(n, 'x');
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// Records an entry without touching the disk, so the recorded size is independent of the real
// file's. It takes the database lock itself; call it before holding a connection in the test.
void add_lru(TestLibrary& lib, const fs::path& p, std::int64_t size, std::int64_t used) {
  auto conn = lib.state->db->lock();
  conn->execute(
      "INSERT INTO thumb_lru (path, sha256, size_key, size_bytes, last_used_at, created_at) "
      "VALUES (?1, 'k', 'sm', ?2, ?3, ?3)",
      p.string(), size, used);
}

}  // namespace

TEST(CacheCap, StoredCapIsClampedAndParsedStrictly) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  auto conn = lib.state->db->lock();
  EXPECT_EQ(thumbnails::cache_get_cap(*conn), 5120u);
  // Pairs of given and stored value: 100 is raised to 500, 300000 and UINT64_MAX are lowered to
  // 200000, and 700 lies in range and stays.
  for (auto [given, stored] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {100, 500}, {300000, 200000}, {700, 700}, {UINT64_MAX, 200000}}) {
    thumbnails::cache_set_cap(*conn, given);
    EXPECT_EQ(*conn->query_opt_text("SELECT value FROM settings WHERE key = 'thumb_cache.cap_mb'"),
              std::to_string(stored));
    EXPECT_EQ(thumbnails::cache_get_cap(*conn), stored);
  }
  // These texts bypass the setter, so only the reader judges them. One leading plus is accepted; a
  // minus, a space, a second plus or a value of 2^64 falls back to 5120. UINT64_MAX comes back as
  // it is, so reading does not clamp.
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {{"+700", 700}, {"abc", 5120}, {"-5", 5120}, {"", 5120}, {" 700", 5120},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 5120}, {"++7", 5120}};
  for (const Case& c : cases) {
    // An UPDATE is enough because the setter calls above have already created the row.
    conn->execute("UPDATE settings SET value = ?1 WHERE key = 'thumb_cache.cap_mb'", c.text);
    EXPECT_EQ(thumbnails::cache_get_cap(*conn), c.want) << c.text;
  }
  conn->execute("UPDATE settings SET value = NULL WHERE key = 'thumb_cache.cap_mb'");
  EXPECT_EQ(thumbnails::cache_get_cap(*conn), 5120u);
}

TEST(CacheCap, EnforceEvictsOldestFirstAndOnlyInsideTheRoot) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  const fs::path root = lib.state->thumbs_root;
  const std::int64_t mb = 1048576;
  EXPECT_EQ(thumbnails::cache_enforce_cap(*lib.state, 1), 0);  // empty table

  std::vector<fs::path> files;
  for (int i = 0; i < 5; ++i) {
    fs::path p = root / "aa" / "bb" / ("f" + std::to_string(i) + "-sm-v5.jpg");
    if (i != 1) write_bytes(p, 16);  // entry 1's file is already gone
    files.push_back(p);
  }
  fs::path outside = home.root() / "precious.jpg";
  write_bytes(outside, 16);
  // As text this path begins with the root, but the `..` leads out of it. A plain prefix
  // comparison would take it for a cached file and delete it.
  fs::path sneaky = root / ".." / "sneaky-sm-v5.jpg";
  write_bytes(sneaky, 16);
  // The last argument is the time of last use, and it decides the order of eviction: 5 and 6 here,
  // then 10 to 14 for the five files.
  add_lru(lib, outside, mb, 5);   // oldest: its row goes, the file outside the cache stays
  add_lru(lib, sneaky, mb, 6);
  for (int i = 0; i < 5; ++i) add_lru(lib, files[i], mb, 10 + i);
  // 7 MB recorded, cap 3 MB: four oldest entries are evicted.
  EXPECT_EQ(thumbnails::cache_enforce_cap(*lib.state, 3), 4);
  // The four evicted are outside, sneaky, f0 and f1, which brings 7 MB down to exactly 3. The
  // count is of rows: it includes f1, whose file was missing, and the two whose files must
  // survive.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(sneaky));
  EXPECT_FALSE(fs::exists(files[0]));
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(fs::exists(files[i]));
  auto conn = lib.state->db->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM thumb_lru"), 3);
  // The oldest survivor is f2, used at 10 + 2 = 12.
  EXPECT_EQ(conn->query_i64("SELECT MIN(last_used_at) FROM thumb_lru"), 12);
  // Released because the next calls get no connection and have to reach the table through
  // `lib.state`.
  conn.unlock();
  // The stored cap (5120 MB) is well above what remains.
  EXPECT_EQ(thumbnails::cache_enforce_cap(*lib.state, std::nullopt), 0);
  // A cap beyond the byte range saturates instead of wrapping.
  EXPECT_EQ(thumbnails::cache_enforce_cap(*lib.state, UINT64_MAX), 0);
}

TEST(CacheCap, ClearRemovesCachedImagesAndKeepsEverythingElse) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  const fs::path root = lib.state->thumbs_root;
  fs::path thumb = root / "ab" / "cd" / "abcd-sm-v5.jpg";
  // Has no row in `thumb_lru`, unlike the thumbnail, so clearing has to find it on disk and not
  // through the table.
  fs::path preview = root / "preview" / "7-2.jpg";
  // Shares a directory with the thumbnail, so removing whole directories would take it along.
  fs::path stray = root / "ab" / "cd" / "keep.txt";
  // An image by extension, but beside the cache root rather than in it.
  fs::path imported = root.parent_path() / "_imports" / "u" / "IMG_1.jpg";
  for (const auto& p : {thumb, preview, stray, imported}) write_bytes(p, 8);
  add_lru(lib, thumb, 8, 1);
  thumbnails::cache_clear(*lib.state);
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_FALSE(fs::exists(preview));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(imported));
  EXPECT_TRUE(fs::is_directory(root / "preview"));
  auto conn = lib.state->db->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM thumb_lru"), 0);
  conn.unlock();
  fs::remove_all(root);
  EXPECT_NO_THROW(thumbnails::cache_clear(*lib.state));  // no root: nothing to do
}

TEST(CacheCap, DiskUsageReport) {
  testkit::TempHome home;
  TestLibrary lib(home.root());
  const fs::path root = lib.state->thumbs_root;
  write_bytes(root / "ab" / "cd" / "x-sm-v5.jpg", 100);
  write_bytes(root / "preview" / "1.jpg", 30);
  // Following this link would add the database's size to the thumbnail total.
  fs::create_symlink(home.root() / "library.db", root / "link-to-db");  // links are not counted
  const fs::path data = home.root() / "data";
  auto u = thumbnails::disk_usage(*lib.state, home.root() / "library.db", data);
  EXPECT_EQ(u.originals_bytes, 0);
  EXPECT_EQ(u.photo_count, 0);
  EXPECT_EQ(u.db_bytes, static_cast<std::int64_t>(fs::file_size(home.root() / "library.db")));
  // 100 + 30: previews are part of the thumbnail figure as well as reported on their own. The
  // total below adds 130 once, so previews are not counted twice.
  EXPECT_EQ(u.thumbnails_bytes, 130);
  EXPECT_EQ(u.previews_bytes, 30);
  EXPECT_EQ(u.edits_bytes, 0);
  EXPECT_EQ(u.total_app_bytes, u.db_bytes + 130);

  write_bytes(data / "edits" / "a" / "b.json", 5);
  // Neither photo is written to disk. `add_photo` records 100 bytes per row, so the originals
  // figure has to come from the table.
  std::int64_t a = lib.add_photo(home.root() / "a.jpg", std::nullopt);
  lib.add_photo(home.root() / "b.jpg", std::nullopt);
  {
    auto conn = lib.state->db->lock();
    conn->execute("UPDATE photos SET deleted_at = '2024-01-01T00:00:00' WHERE id = ?1", a);
  }
  u = thumbnails::disk_usage(*lib.state, home.root() / "library.db", data);
  // 100 and not 200, because the row with `deleted_at` set is left out of both the sum and the
  // count.
  EXPECT_EQ(u.originals_bytes, 100);
  EXPECT_EQ(u.photo_count, 1);
  EXPECT_EQ(u.edits_bytes, 5);
  // The 19 characters are the brace, the quoted name (17) and the colon, so this pins
  // `originals_bytes` as the first key.
  EXPECT_EQ(thumbnails::disk_usage_json(u).dump().substr(0, 19), "{\"originals_bytes\":");
}
