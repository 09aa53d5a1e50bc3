// Thumbnails, rotation, cache cap and trash through the real program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <vips/vips8>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes a flat grey JPEG whose stored pixels are w by h whatever the orientation. The orientation
// goes in only as a tag, and 0 writes no tag at all, so 400 by 300 with tag 6 is a picture that
// should be shown as 300 by 400.
void write_test_jpeg(const fs::path& p, int w, int h, int orientation) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  vips_cache_set_max(0);  // the same file name is read again after it changes
  vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 128;
  // Adding 128 turned the pixels into floats, so they go back to 8 bits. The copy in memory gives
  // an image of its own, which the tag can then be set on.
  img = img.cast(VIPS_FORMAT_UCHAR).copy_memory();
  if (orientation) img.set(VIPS_META_ORIENTATION, orientation);
  img.jpegsave(p.c_str());
}

// Gives the stored size and does not apply an orientation tag, so a turned size here proves that
// the pixels themselves were turned.
std::pair<int, int> jpeg_size(const fs::path& p) {
  vips::VImage img = vips::VImage::new_from_file(p.c_str());
  return {img.width(), img.height()};
}

// Opens the running program's database from the test, to add photo rows without an import and to
// look at the tables directly.
struct Library {
  // The comma operator sends one command first and drops its reply, so the database is opened only
  // after the program has answered.
  explicit Library(E2eApp& app) : conn((app.call("get_thumbs_root"), app.db_path())) {
    db::prepare_connection(conn);
    library = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
  }
  // Adds a row and returns its id. The uuid comes from the first eight characters of the hash, so
  // photos in one test need different hashes. Without deleted_at the photo is not in the trash.
  std::int64_t photo(const fs::path& file, const std::string& sha, bool video = false,
                     std::optional<std::string> deleted_at = std::nullopt) {
    conn.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, orientation, is_video, "
        "deleted_at) VALUES (?1, ?2, ?3, ?4, 10, ?5, 0, ?6, ?7)",
        "u-" + sha.substr(0, 8), library, file.string(), file.filename().string(), sha, video, deleted_at);
    return conn.last_insert_rowid();
  }
  db::Connection conn;
  std::int64_t library = 0;
};

std::string sha(char c) { return std::string(64, c); }

TEST(ThumbnailsE2e, RenderRotateBatchAndCache) {
  TempDir files;
  fs::path frame = files.path() / "frame.jpg";
  write_test_jpeg(frame, 64, 32, 0);
  fs::path argv_log = files.path() / "argv.log";
  fs::path stub = files.path() / "ffmpeg";
  {
    std::ofstream out(stub);
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << argv_log.string()
        << "'; done\nfor last; do :; done\ncp '" << frame.string() << "' \"$last\"\n";
  }
  ::chmod(stub.c_str(), 0755);

  E2eOptions opts;
  // The variable has to be in the options before the app is started with them.
  opts.env.push_back({"GLIMMERDECK_FFMPEG", stub.string()});
  E2eApp app(opts);
  Library lib(app);
  const fs::path root = app.call("get_thumbs_root").get<std::string>();
  EXPECT_EQ(root, app.data_dir() / "thumbnails");

  fs::path still = files.path() / "turned.jpg";
  write_test_jpeg(still, 400, 300, 6);
  fs::path clip = files.path() / "clip.mp4";
  std::ofstream(clip) << "x";
  std::int64_t s = lib.photo(still, sha('a'));
  std::int64_t v = lib.photo(clip, sha('b'), true);

  fs::path thumb = app.call("get_thumbnail", {{"photoId", s}, {"sizeKey", "sm"}}).get<std::string>();
  // The folders are the first two and the next two characters of the hash; the file name joins
  // hash, size key and version.
  EXPECT_EQ(thumb, root / "aa" / "aa" / (sha('a') + "-sm-v5.jpg"));
  EXPECT_EQ(jpeg_size(thumb), (std::pair{384, 512}));  // the EXIF quarter turn is applied
  EXPECT_EQ(app.call_err("get_thumbnail", {{"photoId", 999}, {"sizeKey", "sm"}}),
            "Database error: Query returned no rows");

  // The unknown id 999 is skipped and not counted, and does not fail the batch.
  EXPECT_EQ(app.call("ensure_thumbnails_batch", {{"photoIds", {s, v, 999}}, {"sizeKey", "xs"}}), 2);
  // The 64 by 32 frame is enlarged to a long edge of 256, which makes it 128 high.
  EXPECT_EQ(jpeg_size(root / "bb" / "bb" / (sha('b') + "-xs-v5.jpg")), (std::pair{256, 128}));
  std::ifstream log(argv_log);
  std::string line;
  std::vector<std::string> argv;
  while (std::getline(log, line)) argv.push_back(line);
  // The stub only appends, so ten lines are the arguments of everything it ran so far.
  ASSERT_EQ(argv.size(), 10u);
  // ffmpeg reads the checked file through the descriptor it inherits, never the name.
  EXPECT_TRUE(argv[4].starts_with("file:/dev/fd/")) << argv[4];

  // A turn of -90 from 0 is stored as 270, and the thumbnail made for the old turn is deleted.
  EXPECT_EQ(app.call("rotate_photos", {{"photoIds", {s}}, {"deltaDegrees", -90}}), 1);
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_EQ(lib.conn.query_i64("SELECT orientation FROM photos WHERE id = ?1", s), 270);
  thumb = app.call("get_thumbnail", {{"photoId", s}, {"sizeKey", "sm"}}).get<std::string>();
  EXPECT_EQ(jpeg_size(thumb), (std::pair{512, 384}));  // EXIF 6 then 270: back to the stored layout

  // The three are s at sm, s at xs and v at xs. Rendering sm again after the turn adds no fourth.
  EXPECT_EQ(lib.conn.query_i64("SELECT COUNT(*) FROM thumb_lru"), 3);
  Reply usage_reply = app.request("perf_disk_usage");
  ASSERT_TRUE(usage_reply.ok);
  json usage = usage_reply.value;
  std::size_t last = 0;
  for (const char* key : {"originals_bytes", "db_bytes", "thumbnails_bytes", "edits_bytes", "previews_bytes",
                          "total_app_bytes", "photo_count"}) {
    std::size_t at = usage_reply.raw.find(fmt::format("\"{}\":", key));
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;  // keys in the record's order
    last = at;
  }
  EXPECT_EQ(usage["photo_count"], 2);
  EXPECT_GT(usage["thumbnails_bytes"].get<std::int64_t>(), 0);
  EXPECT_EQ(app.call("perf_cache_set_cap", {{"capMb", 100}}), nullptr);
  // 100 was asked for and 500 reads back: so low a cap is accepted without an error but not kept
  // as given.
  EXPECT_EQ(app.call("perf_cache_get_cap"), 500);
  // The cap passed here is applied as it is, so 0 evicts all three entries.
  EXPECT_EQ(app.call("perf_cache_enforce_cap", {{"capMb", 0}}), 3);
  EXPECT_NE(app.call_err("perf_cache_enforce_cap", {{"capMb", -1}}), "");
  EXPECT_EQ(app.call("rebake_all_thumbnails"), 0);  // eviction already removed them
  // Makes one thumbnail again, so that the next rebake has something to count.
  EXPECT_EQ(app.call("ensure_thumbnails_batch", {{"photoIds", {s}}, {"sizeKey", "md"}}), 1);
  EXPECT_EQ(app.call("rebake_all_thumbnails"), 1);
  EXPECT_EQ(app.call("perf_cache_clear"), nullptr);
  EXPECT_EQ(app.call("backfill_photo_orientations"), 0);  // stored sizes are NULL here
  EXPECT_EQ(app.close(), 0);
}

TEST(ThumbnailsE2e, TrashCommandsAndThePurgeAtStart) {
  TempDir home;
  E2eOptions opts;
  // Both runs share this home, so the second start finds the rows the first run left.
  opts.home = home.path();
  std::int64_t old_one = 0, recent = 0, kept = 0;
  {
    E2eApp app(opts);
    Library lib(app);
    // The row goes in while the first program is already running, so it is the second start that
    // purges it. The file need not exist.
    old_one = lib.photo("/x/old.jpg", sha('1'), false, "2000-01-01T00:00:00");
    recent = lib.photo("/x/recent.jpg", sha('2'));
    kept = lib.photo("/x/kept.jpg", sha('3'));
    EXPECT_EQ(app.call("move_to_trash", {{"photoIds", {recent, kept}}}), nullptr);
    EXPECT_EQ(app.call("restore_from_trash", {{"photoIds", {kept}}}), nullptr);
    EXPECT_NE(app.call_err("move_to_trash", {{"photoIds", "1"}}).find("invalid args"), std::string::npos);
    EXPECT_EQ(app.close(), 0);
  }
  E2eApp app(opts);
  Library lib(app);
  // The start-up purge removed only the photo trashed long ago.
  EXPECT_EQ(lib.conn.query_i64("SELECT COUNT(*) FROM photos WHERE id = ?1", old_one), 0);
  EXPECT_EQ(lib.conn.query_i64("SELECT COUNT(*) FROM photos WHERE id = ?1", recent), 1);
  // Emptying by hand ignores age and takes the photo trashed a moment ago; the second call finds
  // nothing.
  EXPECT_EQ(app.call("empty_trash_now"), 1);
  EXPECT_EQ(app.call("empty_trash_now"), 0);
  EXPECT_EQ(lib.conn.query_i64("SELECT COUNT(*) FROM photos WHERE id = ?1", kept), 1);
}

// The large libraries are opened on first use: a fresh process maps none of
// them, and the first image request loads the image library and is served.
bool maps_library(int pid, std::string_view name) {
  // Linux lists each mapped file here by path, so part of a library's name is enough. If the file
  // can't be opened, the answer is false.
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

TEST(ThumbnailsE2e, ImageLibraryOpensOnFirstUse) {
  TempDir files;
  E2eApp app;
  Library lib(app);
  // Creating Library has already sent a command, so these checks cover a program that has answered
  // a request, not just one that has started.
  for (const char* name : {"libvips.so", "libcurl.so", "libicuuc.so", "libsecret-1.so", "libhpdf"}) {
    EXPECT_FALSE(maps_library(app.pid(), name)) << name;
  }
  const fs::path still = files.path() / "first.jpg";
  // This loads libvips into the test process, which does not matter because maps_library looks at
  // the program's pid.
  write_test_jpeg(still, 320, 240, 0);
  const std::int64_t id = lib.photo(still, sha('c'));
  const fs::path thumb = app.call("get_thumbnail", {{"photoId", id}, {"sizeKey", "sm"}}).get<std::string>();
  EXPECT_GT(jpeg_size(thumb).first, 0);
  EXPECT_TRUE(maps_library(app.pid(), "libvips.so"));
}

}  // namespace
}  // namespace glimmerdeck::testkit
