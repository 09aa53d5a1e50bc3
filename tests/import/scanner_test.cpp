// The folder scan over real files: what gets catalogued and how, what bad
// input does (nothing stops, nothing is lost), the event sequence, chunked
// writes, throttle and battery hooks, re-imports and volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "import/hashing.h"
#include "import/scanner.h"
#include "util/mime.h"
#include "metadata/exif_fixture.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/scan_hooks.h"
#include "support/tools.h"

namespace glimmerdeck::import {
namespace {

namespace fs = std::filesystem;
using namespace testfx;

// Records each event's name and payload in arrival order. emit takes the lock and may be called
// from several threads; phase and the tests read events unlocked, so they belong after the scan
// has returned or its thread is joined.
class RecordingSink final : public core::EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(name), payload);
  }
  std::vector<Json> phase(const std::string& p) const {
    std::vector<Json> out;
    for (const auto& [n, j] : events)
      if (j["phase"] == p) out.push_back(j);
    return out;
  }
  std::vector<std::pair<std::string, Json>> events;

 private:
  std::mutex mutex_;
};

// Gives each test an empty media folder, a new database beside it (outside the scanned folder) and
// one library row. The members depend on their order: dir comes before the database and the media
// path that are built from it.
class Scan : public ::testing::Test {
 protected:
  testkit::TempHome home;
  testkit::TempDir dir;
  db::DbHandle db = db::open_database(dir.path() / "lib.db");
  fs::path media = dir.path() / "media";
  std::int64_t library = 0;
  RecordingSink sink;
  import::ScanHooks quiet = testkit::quiet_scan_hooks();

  void SetUp() override {
    fs::create_directories(media);
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u1', 'Main', ?1)", media.string());
    library = conn->last_insert_rowid();
  }
  std::int64_t count(const std::string& sql) {
    auto conn = db->lock();
    return conn->query_i64(sql);
  }
  // Finds a photo by the end of its path and returns JSON null if there is none. The left join
  // still yields the photo when its exif row is missing. LIKE ignores ASCII letter case and treats
  // % and _ as wildcards, so file names within one test must differ by more than that. The method
  // takes the database lock itself, so don't call it while holding a connection.
  Json row(const std::string& name) {
    auto conn = db->lock();
    auto st = conn->prepare(
        "SELECT p.id, p.filename, p.extension, p.mime_type, p.size_bytes, p.sha256, p.phash, p.width, p.height,"
        " p.orientation, p.captured_at, p.is_video, p.is_raw, p.is_live_photo, p.motion_path, p.is_panorama,"
        " p.is_screenshot, p.is_selfie, e.raw_json, p.volume_id, p.path FROM photos p LEFT JOIN exif e ON e.photo_id = p.id"
        " WHERE p.path LIKE '%/' || ?1");
    st.bind(1, name);
    if (!st.step()) return nullptr;
    Json j = Json::object();
    for (int i = 0; i < st.column_count(); ++i) {
      // Integers and text are copied; any other column type becomes JSON null, which is what the
      // is_null checks on single fields rely on.
      switch (st.column_type(i)) {
        case 1: j[st.column_name(i)] = st.get_i64(i); break;
        case 3: j[st.column_name(i)] = st.get_text(i); break;
        default: j[st.column_name(i)] = nullptr;
      }
    }
    return j;
  }
};

TEST_F(Scan, CataloguesMediaWithTheirFacts) {
  write_bytes(media / "a.jpg", jpeg_with_exif(40, 30, canon_tiff()));
  save_image(make_image(20, 10), media / "IMG_1.JPG");
  // 32 zero bytes are no playable video. That is enough here, since the pairing with IMG_1.JPG has
  // to come from the name and not the contents.
  write_bytes(media / "IMG_1.mov", Bytes(32, 0));
  save_image(make_image(20, 10), media / "IMG_2.jpg");
  write_bytes(media / "IMG_2.MOV", Bytes(32, 0));  // companion in other letter case
  write_bytes(media / "clip.mov", Bytes(32, 0));
  save_image(make_image(16, 16), media / "Screenshot 2024-01-01.png");
  // 220 / 100 is exactly 2.2, the lowest landscape ratio accepted in the rule test at the end; 90
  // x 200 covers the upright direction with about 2.22.
  write_bytes(media / "pano.jpg", jpeg_with_exif(220, 100, canon_tiff()));
  write_bytes(media / "tall.jpg", jpeg_with_exif(90, 200, canon_tiff()));
  write_bytes(media / "turned.jpg", jpeg_with_exif(40, 30, build_tiff({ascii(0x010F, "X"), shorts(0x0112, {6})})));
  save_image(make_image(8, 8), media / "PHOTO.JPEG");
  std::ofstream(media / "notes.txt") << "not media";
  std::ofstream(media / "noext") << "x";
  fs::create_directories(media / "sub");
  save_image(make_image(8, 8), media / "sub" / "deep.png");
  // Two kinds of link are tried, one to a file and one to a directory (below). The walk takes
  // neither, so a.jpg gets one row and outside.png none.
  fs::create_symlink(media / "a.jpg", media / "link.jpg");
  fs::create_directories(dir.path() / "elsewhere");
  save_image(make_image(8, 8), dir.path() / "elsewhere" / "outside.png");
  fs::create_directory_symlink(dir.path() / "elsewhere", media / "linked");

  const auto created = scan_folder(sink, db, library, media, quiet);
  // Nine images and three .mov files: the eleven media files at the top level and sub/deep.png.
  // The two text files and the two links add nothing.
  EXPECT_EQ(created, 12u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exif"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE orientation <> 0"), 0);
  EXPECT_TRUE(row("outside.png").is_null());
  EXPECT_TRUE(row("link.jpg").is_null());
  EXPECT_TRUE(row("notes.txt").is_null());

  const Json a = row("a.jpg");
  // Compared as text, so the key order, the explicit nulls and number forms such as 50.0 are all
  // part of what is stored.
  EXPECT_EQ(a["raw_json"],
            R"({"camera_make":"Canon","camera_model":"Canon EOS 5D","lens":null,"iso":400,"aperture":2.8,)"
            R"("shutter":"1/200","focal_length":50.0,"flash":null,"gps_lat":null,"gps_lng":null,"gps_alt":null})");
  EXPECT_EQ(a["captured_at"], "2021-03-04T10:11:12");
  EXPECT_EQ(a["mime_type"], "image/jpeg");
  EXPECT_EQ(a["width"], 40);
  EXPECT_EQ(a["is_screenshot"], 0);
  EXPECT_EQ(a["phash"].get<std::string>().size(), 44u);
  EXPECT_EQ(a["sha256"], sha256_file(media / "a.jpg"));

  EXPECT_EQ(row("IMG_1.JPG")["is_live_photo"], 1);
  EXPECT_EQ(row("IMG_1.JPG")["motion_path"], (media / "IMG_1.mov").string());
  EXPECT_EQ(row("IMG_2.jpg")["motion_path"], (media / "IMG_2.MOV").string());
  // The live-photo mark goes on the still alone. Its companion keeps a row of its own as an
  // ordinary video.
  EXPECT_EQ(row("IMG_1.mov")["is_live_photo"], 0);
  EXPECT_EQ(row("IMG_1.mov")["is_video"], 1);
  EXPECT_EQ(row("clip.mov")["is_live_photo"], 0);
  EXPECT_TRUE(row("clip.mov")["width"].is_null());  // not a readable video: no size, still catalogued
  EXPECT_EQ(row("Screenshot 2024-01-01.png")["is_screenshot"], 1);
  EXPECT_TRUE(row("Screenshot 2024-01-01.png")["captured_at"].is_null());
  EXPECT_EQ(row("pano.jpg")["is_panorama"], 1);
  EXPECT_EQ(row("tall.jpg")["is_panorama"], 1);
  // EXIF orientation 6 swaps the stored size; the user's rotation stays 0.
  EXPECT_EQ(row("turned.jpg")["width"], 30);
  EXPECT_EQ(row("turned.jpg")["height"], 40);
  EXPECT_EQ(row("PHOTO.JPEG")["extension"], "jpeg");
  EXPECT_EQ(row("deep.png")["mime_type"], "image/png");

  // Full-text rows: camera text searchable by the photo's id.
  {
    auto conn = db->lock();
    // The three are a.jpg, pano.jpg and tall.jpg, which carry the Canon EXIF block; turned.jpg has
    // the make "X".
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos_fts WHERE photos_fts MATCH 'camera:EOS'"), 3);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos_fts WHERE photos_fts MATCH 'filename:deep'"), 1);
  }

  ASSERT_GE(sink.events.size(), 3u);
  // The first event goes out before anything is counted, so total is 0 and current_path holds the
  // scanned root.
  EXPECT_EQ(sink.events.front().second,
            Json::parse(R"({"library_id":)" + std::to_string(library) + R"(,"total":0,"processed":0,"current_path":)" +
                        Json(media.string()).dump() + R"(,"phase":"scanning","finished":false})"));
  // The dumped text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(dump_json(sink.events.back().second),
            R"({"library_id":)" + std::to_string(library) + R"(,"total":12,"processed":12,"current_path":"","phase":"done","finished":true})");
  for (const auto& [name, payload] : sink.events) EXPECT_EQ(name, "scan_progress");
}

// A still image is read once and its bytes serve every reader; each fact
// must be what the file readers give on their own.
TEST_F(Scan, ReadingOnceGivesWhatEachFileReaderGives) {
  // The files cover different decoding paths: with and without EXIF, progressive and single-band
  // JPEG, other formats, a wrong extension and a cut file. index_file is then called directly,
  // with no database, and compared with the separate readers.
  write_bytes(media / "exif.jpg", jpeg_with_exif(40, 30, canon_tiff()));
  write_bytes(media / "turned.jpg", jpeg_with_exif(40, 30, build_tiff({ascii(0x010F, "X"), shorts(0x0112, {6})})));
  make_image(64, 48).write_to_file((media / "progressive.jpg").string().c_str(),
                                   vips::VImage::option()->set("interlace", true));
  make_image(64, 48).extract_band(0).write_to_file((media / "grey.jpg").string().c_str());
  save_image(make_image(20, 10), media / "a.png");
  save_image(make_image(20, 10), media / "a.webp");
  save_image(make_image(20, 10), media / "a.tif");
  write_bytes(media / "png-named.jpg", [&] {
    // The PNG is first written outside the media folder, because the loop below indexes every
    // entry of that folder. Its bytes then go in under a .jpg name, so the name and the contents
    // disagree.
    save_image(make_image(9, 9), dir.path() / "p.png");
    std::ifstream in(dir.path() / "p.png", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }());
  Bytes cut = jpeg_with_exif(80, 60, canon_tiff());
  // Dropping the last third keeps the start of the file, where a JPEG carries its EXIF, but loses
  // the end of the image data.
  cut.resize(cut.size() * 2 / 3);
  write_bytes(media / "truncated.jpg", cut);

  ScanContext ctx;
  for (const auto& entry : fs::directory_iterator(media)) {
    const fs::path p = entry.path();
    const auto r = index_file(ctx, p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->sha256, sha256_file(p)) << p;
    const auto facts = metadata::read_file_facts(p);
    EXPECT_EQ(dump_json(metadata::exif_info_json(r->exif)), dump_json(metadata::exif_info_json(facts.exif))) << p;
    EXPECT_EQ(r->captured_at, facts.captured_at) << p;
    // A reader that throws counts as "no hash", so index_file has to come back without a hash for
    // just those files and still return their other facts.
    std::optional<std::string> phash;
    try {
      phash = perceptual_hash_with_size(p).phash;
    } catch (const AppError&) {
    }
    EXPECT_EQ(r->phash, phash) << p;
  }
}

TEST_F(Scan, BadInputLosesNothingAndStopsNothing) {
  save_image(make_image(30, 20), media / "good.jpg");
  Bytes jpeg = read_bytes(media / "good.jpg");
  write_bytes(media / "truncated.jpg", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
  write_bytes(media / "empty.jpg", {});
  // The first entry is an EXIF directory pointer to offset 8, where a TIFF's first directory
  // usually begins, so following it can lead round in a circle. The second claims a text of
  // 0x7FFFFFFF bytes, far more than the file holds.
  Bytes loop = build_tiff({{0x8769, kLong, 1, Bytes{8, 0, 0, 0}}, {0x010F, 2, 0x7FFFFFFF, Bytes{0, 0, 1, 0}}});
  write_bytes(media / "corrupt-exif.jpg", jpeg_with_exif(30, 20, loop));
  fs::create_directories(media / "dir.jpg");
  // A plain blocking open of a FIFO for reading waits for a writer. None exists here, so a scan
  // that opened it that way would hang.
  ASSERT_EQ(::mkfifo((media / "fifo.jpg").c_str(), 0600), 0);
  // The bytes FF and FE cannot occur in valid UTF-8, so this name can't be treated as text without
  // changing it.
  const fs::path odd = media / std::string("bad\xff\xfe.jpg");
  save_image(make_image(12, 12), odd);

  // The five are good, truncated, empty, corrupt-exif and the oddly named file. The directory and
  // the FIFO have media names but are not regular files.
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 5u);
  EXPECT_EQ(row("good.jpg")["phash"].get<std::string>().size(), 44u);
  const Json cut = row("truncated.jpg");
  ASSERT_FALSE(cut.is_null());
  EXPECT_TRUE(cut["phash"].is_null());
  const Json empty = row("empty.jpg");
  // Zero bytes still have a SHA-256, so an empty file gets a row with a hash and size 0 and merely
  // lacks the image facts.
  EXPECT_EQ(empty["sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty["size_bytes"], 0);
  EXPECT_TRUE(empty["width"].is_null());
  // The broken EXIF costs nothing else: the size is still found.
  EXPECT_EQ(row("corrupt-exif.jpg")["width"], 30);
  // The non-UTF-8 name: path and filename keep the file's own bytes.
  auto conn = db->lock();
  auto st = conn->prepare("SELECT path, filename FROM photos WHERE path LIKE '%bad%'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), (media / "bad\xFF\xFE.jpg").string());
  EXPECT_EQ(st.get_text(1), "bad\xFF\xFE.jpg");
  conn.unlock();

  ScanContext ctx;
  // A path that has gone, or that is a directory, gives an empty result and not an exception, so
  // one such file can't end a scan.
  EXPECT_FALSE(index_file(ctx, media / "vanished.jpg"));
  EXPECT_FALSE(index_file(ctx, media / "dir.jpg"));
}

TEST_F(Scan, ReimportAddsNothingAndRescanFindsOnlyNewFiles) {
  for (int i = 0; i < 3; ++i) save_image(make_image(8, 8), media / ("p" + std::to_string(i) + ".png"));
  {
    // A known path that cannot be read as text is passed over, not fatal.
    auto conn = db->lock();
    // X'..' is an SQLite blob literal, and SQLite keeps a blob as a blob whatever the column's
    // declared type, so a reader of known paths meets a value that isn't text.
    conn->execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('b', ?1, X'2F78', 'x', 0)",
                  library);
  }
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 3u);
  sink.events.clear();
  // A changed file under a known path is not read again.
  save_image(make_image(9, 9), media / "p0.png");
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 0u);
  // With nothing new there are no indexing or writing events, just the first and the last. The
  // total still counts the 3 files found, not the rows created.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].second["phase"], "scanning");
  EXPECT_EQ(sink.events[1].second["phase"], "done");
  EXPECT_EQ(sink.events[1].second["total"], 3);
  // The file on disk is now 9 wide, so 8 shows that the old row was left alone.
  EXPECT_EQ(row("p0.png")["width"], 8);
  save_image(make_image(8, 8), media / "new.png");
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 1u);
  EXPECT_EQ(scan_folder(sink, db, library, media / "p1.png", quiet), 0u);  // a single known file
  sink.events.clear();
  // A root that doesn't exist is an empty scan, not an error: it returns 0 and still finishes with
  // a done event.
  EXPECT_EQ(scan_folder(sink, db, library, dir.path() / "gone", quiet), 0u);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].second["total"], 0);
}

TEST_F(Scan, UnknownLibraryFailsWithoutDone) {
  save_image(make_image(8, 8), media / "x.png");
  try {
    // The database holds a single library, the one just inserted, so this id matches no row. The
    // scan reports that as a database error, and a listener must not count on a done event after a
    // failure.
    scan_folder(sink, db, library + 99, media, quiet);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Db);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 0);
  EXPECT_TRUE(sink.phase("done").empty());
}

TEST_F(Scan, VolumesMatchOnSeparatorBoundaries) {
  fs::create_directories(media / "2024");
  fs::create_directories(dir.path() / "media2");
  save_image(make_image(8, 8), media / "2024" / "a.png");
  save_image(make_image(8, 8), media / "b.png");
  // % and _ are wildcards in SQL LIKE. The name checks that such characters in a path don't upset
  // the choice of volume.
  save_image(make_image(8, 8), media / "50%_off.png");
  save_image(make_image(8, 8), dir.path() / "media2" / "c.png");
  std::int64_t outer, inner;
  {
    auto conn = db->lock();
    // The two volumes are nested, and a.png lies under both. The expected result is the deeper
    // one, while files directly in media get the outer one.
    conn->execute("INSERT INTO library_volumes (library_id, root_path) VALUES (?1, ?2)", library, media.string());
    outer = conn->last_insert_rowid();
    conn->execute("INSERT INTO library_volumes (library_id, root_path) VALUES (?1, ?2)", library, (media / "2024").string());
    inner = conn->last_insert_rowid();
  }
  scan_folder(sink, db, library, media, quiet);
  // This root lies outside the library's own root_path and its volumes. The file is still
  // catalogued, but with no volume.
  scan_folder(sink, db, library, dir.path() / "media2", quiet);
  EXPECT_EQ(row("a.png")["volume_id"], inner);
  EXPECT_EQ(row("b.png")["volume_id"], outer);
  EXPECT_EQ(row("50%_off.png")["volume_id"], outer);
  EXPECT_TRUE(row("c.png")["volume_id"].is_null());  // /…/media2 is not under /…/media
}

TEST_F(Scan, VideoSizeComesFromTheProbe) {
  // Makes a clip of two frames at a known size. Zero bytes, as in the other tests, would not do,
  // since the probe needs a readable video.
  auto r = platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5",
                                  "-frames:v", "2", "-pix_fmt", "yuv420p", (media / "v.mp4").string()});
  if (!r.success()) GD_SKIP_UNLESS_CI() << "ffmpeg cannot make a fixture here";
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 1u);
  const Json v = row("v.mp4");
  EXPECT_EQ(v["width"], 64);
  EXPECT_EQ(v["height"], 48);
  EXPECT_TRUE(v["phash"].is_null());
  // Neither the name nor a camera says otherwise: a file without camera facts counts as a
  // screenshot, as holiday.jpg does in the rule test.
  EXPECT_EQ(v["is_screenshot"], 1);
}

TEST_F(Scan, HeifStillHasContentHashAndSizeButNoPerceptualHash) {
  // The HEVC encoder runs in a child process: it is not ours to leak-check.
  save_image(make_image(48, 32), dir.path() / "src.png");
  if (!platform::run_process({"vips", "copy", (dir.path() / "src.png").string(), (media / "IMG_9.HEIC").string()})
           .success()) {
    GD_SKIP_UNLESS_CI() << "no HEIF encoder";
  }
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 1u);
  const Json h = row("IMG_9.HEIC");
  // The missing perceptual hash must not take the other facts with it: the checks below still want
  // the content hash, type and size.
  EXPECT_TRUE(h["phash"].is_null());
  EXPECT_EQ(h["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(h["mime_type"], "image/heic");
  EXPECT_EQ(h["width"], 48);
  EXPECT_EQ(h["height"], 32);
}

// Both scans walk the same folder into the same library. Each has its own sink, so their events
// stay apart, and a and b are read only after both threads have been joined.
TEST_F(Scan, RacingScansCreateEachRowOnce) {
  for (int i = 0; i < 40; ++i) save_image(make_image(8, 8), media / ("r" + std::to_string(i) + ".png"));
  std::uint64_t a = 0, b = 0;
  RecordingSink other;
  std::thread t1([&] { a = scan_folder(sink, db, library, media, quiet); });
  std::thread t2([&] { b = scan_folder(other, db, library, media, quiet); });
  t1.join();
  t2.join();
  // The sum holds however the work is split, because a scan returns the rows it created itself and
  // not the files it saw. Had both counted a shared file, the sum would pass 40.
  EXPECT_EQ(a + b, 40u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exif"), 40);
}

// A folder filled batch by batch gets, through the batch importer, the rows
// and events a whole scan of the folder gives after each batch.
// The library database and its companions under other names (hard links in
// a scanned folder) are passed over before anything opens them, and a root
// that is one of them is refused.
TEST_F(Scan, TheLibraryDatabaseUnderAnotherNameIsNeverCatalogued) {
  save_image(make_image(8, 8), media / "real.png");
  const fs::path db_file = dir.path() / "lib.db";
  // The link below needs the write-ahead log to be there already, which it is while the database
  // is open and has been written to.
  ASSERT_TRUE(fs::exists(db_file.string() + "-wal"));
  // A hard link is the same file under a second name. With a .jpg ending it passes a test by
  // extension, so the scan has to recognise the file itself.
  ASSERT_EQ(::link(db_file.c_str(), (media / "x.jpg").c_str()), 0);
  ASSERT_EQ(::link((db_file.string() + "-wal").c_str(), (media / "y.jpg").c_str()), 0);
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 1);
  EXPECT_FALSE(row("real.png").is_null());

  fs::create_symlink(db_file, dir.path() / "root.jpg");
  // The roots reach the database in three ways: by its own path, through a symbolic link and
  // through the hard link made above.
  for (const fs::path& root : {db_file, dir.path() / "root.jpg", media / "x.jpg"}) {
    try {
      scan_folder(sink, db, library, root, quiet);
      // ADD_FAILURE records the miss and carries on, so the remaining roots are still tried; FAIL
      // would leave the test here.
      ADD_FAILURE() << root;
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), "Invalid input: the folder names the library database") << root;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 1);
}

// Every reader of a scanned file (hash, metadata, decode, probe) reads the
// descriptor the scan opened and checked: names swapped for other files
// right after the check change nothing in the rows.
TEST_F(Scan, EveryFactComesFromTheFileThatWasOpened) {
  write_bytes(media / "a.jpg", jpeg_with_exif(40, 30, canon_tiff()));
  auto video = [](const fs::path& out, const char* size) {
    return platform::run_process({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  std::string("testsrc=size=") + size + ":rate=5", "-frames:v", "2", "-pix_fmt",
                                  "yuv420p", out.string()})
        .success();
  };
  // The decoys differ from the originals in size (32 x 96 against 64 x 48, and 10 x 20 against 40
  // x 30), so any fact read from a swapped file shows up in the checks.
  if (!video(media / "clip.mp4", "64x48") || !video(dir.path() / "decoy.mp4", "32x96"))
    GD_SKIP_UNLESS_CI() << "ffmpeg cannot make a fixture here";
  save_image(make_image(10, 20), dir.path() / "decoy.jpg");
  // The expected values must be taken before the hook is set, while the names still lead to the
  // original files.
  const std::string jpeg_sha = sha256_file(media / "a.jpg"), video_sha = sha256_file(media / "clip.mp4");
  const std::string jpeg_phash = perceptual_hash(media / "a.jpg");
  const auto jpeg_size = static_cast<std::int64_t>(fs::file_size(media / "a.jpg"));
  const auto video_size = static_cast<std::int64_t>(fs::file_size(media / "clip.mp4"));

  std::mutex swap_mutex;
  std::vector<fs::path> swapped;
  file_safety::set_input_opened_hook([&](const fs::path& opened) {
    // Opens elsewhere are ignored. Without this test, other inputs opened through the same hook
    // would be replaced and counted too.
    if (opened.parent_path() != media) return;
    std::lock_guard lock(swap_mutex);
    const fs::path decoy = dir.path() / (opened.extension() == ".mp4" ? "decoy.mp4" : "decoy.jpg");
    fs::copy_file(decoy, opened.string() + ".new");
    // Renaming puts a new file under the name, while an open descriptor keeps reading the old one.
    // Writing over the file in place would change the very data the scan has open and spoil the
    // test.
    fs::rename(opened.string() + ".new", opened);
    swapped.push_back(opened);
  });
  // The hook outlives a scope and refers to local variables. The guard clears it even if the scan
  // throws, and being declared after those variables it is destroyed before them.
  struct Unhook {
    ~Unhook() { file_safety::set_input_opened_hook({}); }
  } unhook;
  EXPECT_EQ(scan_folder(sink, db, library, media, quiet), 2u);
  // Two swaps prove that the hook ran for both files, and that neither was opened a second time
  // through the hooked path.
  EXPECT_EQ(swapped.size(), 2u);

  const Json a = row("a.jpg");
  EXPECT_EQ(a["sha256"], jpeg_sha);
  EXPECT_EQ(a["phash"], jpeg_phash);
  EXPECT_EQ(a["size_bytes"], jpeg_size);
  EXPECT_EQ(a["width"], 40);
  EXPECT_EQ(a["height"], 30);
  EXPECT_TRUE(a["raw_json"].get<std::string>().starts_with(R"({"camera_make":"Canon")")) << a["raw_json"];
  const Json v = row("clip.mp4");
  EXPECT_EQ(v["sha256"], video_sha);
  EXPECT_EQ(v["size_bytes"], video_size);
  EXPECT_EQ(v["width"], 64);
  EXPECT_EQ(v["height"], 48);
}

// The program's own folder holds thumbnails and previews, not photos: a walk
// from above passes over it (the folder is known by device and inode, so any
// route to it counts), and a root in it is refused. Cloud downloads kept
// under its `_imports` are scanned from a root there.
TEST_F(Scan, TheProgramsDataFolderIsPassedOver) {
  const fs::path data = home.data_dir();
  fs::create_directories(data / "thumbnails" / "ab");
  fs::create_directories(data / "_imports" / "source");
  fs::create_directories(home.root() / "Pictures");
  // Images are placed at three depths of the data folder. Only the download under _imports/source
  // may reach the catalogue, and only when the scan starts there.
  save_image(make_image(8, 8), data / "thumbnails" / "ab" / "thumb.jpg");
  save_image(make_image(8, 8), data / "preview.jpg");
  save_image(make_image(8, 8), data / "_imports" / "source" / "download.jpg");
  save_image(make_image(8, 8), home.root() / "Pictures" / "mine.jpg");

  // The data folder lies below this root, yet the walk returns just the picture beside it.
  EXPECT_EQ(walk_media(home.root()), std::vector<fs::path>{home.root() / "Pictures" / "mine.jpg"});
  EXPECT_EQ(scan_folder(sink, db, library, home.root(), quiet), 1u);
  EXPECT_FALSE(row("mine.jpg").is_null());
  EXPECT_EQ(scan_folder(sink, db, library, data / "_imports" / "source", quiet), 1u);
  EXPECT_FALSE(row("download.jpg").is_null());

  fs::create_directory_symlink(data, dir.path() / "data-link");
  // Each root is paired with the end of its error message. The message repeats the path as it was
  // given, so a route through data-link is reported under that name and not as the real folder.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {data, " is the program's data folder"},
      {dir.path() / "data-link", " is the program's data folder"},
      {data / "thumbnails", " is inside the program's data folder"},
      {dir.path() / "data-link" / "thumbnails" / "ab", " is inside the program's data folder"},
      {data / "preview.jpg", " is inside the program's data folder"},
  };
  for (const auto& [root, why] : refused) {
    try {
      scan_folder(sink, db, library, root, quiet);
      ADD_FAILURE() << root;
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), "Invalid input: " + root.string() + why);
    }
    // The walk itself gives an empty list for these roots; turning them into an error is left to
    // scan_folder.
    EXPECT_TRUE(walk_media(root).empty()) << root;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos"), 2);
}

// Fills two libraries from one folder: one through FolderBatchImport, the other by a full scan
// after each batch. At the end the rows and the events of the two must be equal.
TEST_F(Scan, BatchImportGivesWhatAWholeScanGives) {
  std::int64_t whole = 0;
  {
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u2', 'Whole', ?1)", media.string());
    whole = conn->last_insert_rowid();
    // Both libraries get the same volume, so that the volume's root path can be compared between
    // their rows.
    for (std::int64_t lib : {library, whole})
      conn->execute("INSERT INTO library_volumes (library_id, root_path) VALUES (?1, ?2)", lib, media.string());
  }
  RecordingSink whole_sink;
  FolderBatchImport batch(media);
  auto both = [&](const std::vector<fs::path>& added, std::uint64_t want) {
    EXPECT_EQ(batch.import(sink, db, library, added, quiet), want);
    EXPECT_EQ(scan_folder(whole_sink, db, whole, media, quiet), want);
  };
  // The first batch scans the whole folder, whatever it is handed. Some
  // files are read ahead and some not: the rows and events are the same.
  write_bytes(media / "a.jpg", jpeg_with_exif(40, 30, canon_tiff()));
  batch.read_ahead(media / "a.jpg");
  save_image(make_image(20, 10), media / "IMG_1.JPG");
  write_bytes(media / "IMG_1.mov", Bytes(32, 0));
  // The batch is handed a.jpg alone but must create 3 rows: that file and the IMG_1 pair, which
  // the scan of the whole folder finds.
  both({media / "a.jpg"}, 3);
  // A later one takes what the walk would take of what it is handed.
  save_image(make_image(12, 9), media / "b.png");
  fs::create_directories(media / "sub");
  save_image(make_image(8, 8), media / "sub" / "deep.png");
  batch.read_ahead(media / "sub" / "deep.png");
  std::ofstream(media / "notes.txt") << "not media";
  fs::create_symlink(media / "b.png", media / "link.png");
  fs::create_directories(dir.path() / "elsewhere");
  save_image(make_image(8, 8), dir.path() / "elsewhere" / "outside.png");
  fs::create_directory_symlink(dir.path() / "elsewhere", media / "linked");
  // Reading a file ahead doesn't admit it. This link, and the file outside the folder on the next
  // line, must still be left out.
  batch.read_ahead(media / "link.png");
  batch.read_ahead(dir.path() / "elsewhere" / "outside.png");
  // A companion in other letter case, created after the folder was listed
  // and after its photo was read ahead.
  save_image(make_image(20, 10), media / "IMG_2.jpg");
  batch.read_ahead(media / "IMG_2.jpg");
  write_bytes(media / "IMG_2.MOV", Bytes(32, 0));
  // Of the ten paths four are new rows: b.png, deep.png, IMG_2.jpg and IMG_2.MOV. The others fall
  // away as not media, a link, a file behind a linked directory, a file outside the folder, one
  // already catalogued and a repeat of b.png.
  both({media / "b.png", media / "sub" / "deep.png", media / "notes.txt", media / "link.png",
        media / "linked" / "outside.png", dir.path() / "elsewhere" / "outside.png", media / "a.jpg", media / "b.png",
        media / "IMG_2.jpg", media / "IMG_2.MOV"},
       4);

  auto rows = [&](std::int64_t lib) {
    auto conn = db->lock();
    // Row ids, uuids and volume ids differ between the libraries, so they are left out, and the
    // volume is compared by its root path. The subquery adds 1 or 0 for a matching full-text row,
    // which checks the search index without naming an id.
    auto st = conn->prepare(
        "SELECT p.path, p.filename, p.extension, p.mime_type, p.size_bytes, p.sha256, p.phash, p.width, p.height,"
        " p.orientation, p.captured_at, p.is_video, p.is_raw, p.is_live_photo, p.motion_path, p.is_panorama,"
        " p.is_screenshot, p.is_selfie, e.raw_json, v.root_path,"
        " (SELECT COUNT(*) FROM photos_fts f WHERE f.rowid = p.id AND photos_fts MATCH 'deep OR IMG_1 OR IMG_2 OR a OR b')"
        " FROM photos p LEFT JOIN exif e ON e.photo_id = p.id LEFT JOIN library_volumes v ON v.id = p.volume_id"
        " WHERE p.library_id = ?1 ORDER BY p.path");
    st.bind(1, lib);
    std::vector<std::string> out;
    while (st.step()) {
      std::string r;
      for (int i = 0; i < st.column_count(); ++i) {
        switch (st.column_type(i)) {
          case 1: r += std::to_string(st.get_i64(i)); break;
          case 3: r += st.get_text(i); break;
          default: r += "NULL";
        }
        r += "|";
      }
      out.push_back(r);
    }
    return out;
  };
  const auto batch_rows = rows(library);
  EXPECT_EQ(batch_rows.size(), 7u);
  EXPECT_EQ(batch_rows, rows(whole));
  auto events = [](const RecordingSink& s) {
    std::vector<Json> out;
    // Copies each event, so erasing the library id, the one field that has to differ, leaves the
    // sink's own record whole for the checks after it.
    for (auto [name, j] : s.events) {
      EXPECT_EQ(name, "scan_progress");
      j.erase("library_id");
      out.push_back(j);
    }
    return out;
  };
  EXPECT_EQ(events(sink), events(whole_sink));
  // The total is 3 files from the first batch and 4 from the second: it covers the folder so far,
  // as a whole scan's would, and not just the last batch.
  EXPECT_EQ(sink.phase("done").back()["total"], 7);
  EXPECT_EQ(row("IMG_2.jpg")["motion_path"], (media / "IMG_2.MOV").string());
}

TEST(ScanRules, MediaKindsAndClassification) {
  EXPECT_EQ(media_kind("a/b.JPG")->kind, "image");
  EXPECT_TRUE(media_kind("x.cr2")->is_raw);
  EXPECT_TRUE(media_kind("x.WebM")->is_video);
  EXPECT_FALSE(media_kind("x.txt"));
  // A leading dot begins a hidden file's name and not an extension, so this counts as having none.
  EXPECT_FALSE(media_kind(".jpg"));
  EXPECT_FALSE(media_kind("noext"));
  EXPECT_EQ(mime_type_for("srw"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("m4v"), "video/x-m4v");
  EXPECT_EQ(mime_type_for("xyz"), "application/octet-stream");
  // What the catalogue stores is what the LAN server sends for the same file.
  for (std::string_view ext : {"raw", "cr2", "nef", "dng", "heic", "jpg", "webm", "srw"})
    EXPECT_EQ(mime_type_for(ext), util::mime_for_path(fs::path("x." + std::string(ext)))) << ext;
  EXPECT_EQ(mime_type_for("CR2"), "image/x-canon-cr2");
  metadata::ExifInfo cam;
  // With a make set, the screenshot checks that use cam depend on the file name alone; the last of
  // them passes empty facts, and the same holiday.jpg then counts as a screenshot.
  cam.camera_make = "Canon";
  // Width, height and the expected answer. 2200 x 1000 is exactly 2.2 and passes, 2199 x 1000 just
  // misses, and 900 x 2000 passes upright. A missing or zero width gives no panorama, nor does
  // 0x80000000, one past the largest signed 32-bit value, although its ratio is huge.
  const std::vector<std::tuple<std::optional<std::uint32_t>, std::optional<std::uint32_t>, bool>> pano = {
      {2200, 1000, true}, {2199, 1000, false}, {900, 2000, true}, {4000, 2000, false},
      {std::nullopt, 10, false}, {0, 10, false}, {0x80000000u, 1, false}};
  for (auto [w, h, want] : pano) EXPECT_EQ(classify_photo("x.jpg", w, h, cam).is_panorama, want);
  EXPECT_TRUE(classify_photo("Screen Shot 1.png", {}, {}, cam).is_screenshot);
  EXPECT_TRUE(classify_photo("my_screencapture.png", {}, {}, cam).is_screenshot);
  EXPECT_FALSE(classify_photo("holiday.jpg", {}, {}, cam).is_screenshot);
  EXPECT_TRUE(classify_photo("holiday.jpg", {}, {}, {}).is_screenshot);
  metadata::ExifInfo selfie = cam;
  selfie.lens = "iPhone front camera";
  EXPECT_TRUE(classify_photo("x.jpg", {}, {}, selfie).is_selfie);
  // The lens is cleared so that the model is the only thing left that can mark a selfie. The two
  // texts also differ in letter case and wording.
  selfie.lens.reset();
  selfie.camera_model = "Pixel Front-Facing";
  EXPECT_TRUE(classify_photo("x.jpg", {}, {}, selfie).is_selfie);
}

}  // namespace
}  // namespace glimmerdeck::import
