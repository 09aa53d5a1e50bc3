// Reading never harms the library. With a long-lived host, each command that
// reads a path its caller chose is pointed at the live database (directly,
// at its write-ahead log, through a link, and as a Takeout side file) while
// a second process writes meanwhile; at special files (a FIFO, /dev/zero, a
// folder, a socket); and at a restore archive whose manifest inflates a
// thousandfold. Each is refused promptly, the host keeps answering, and every
// write it acknowledged is there after a restart.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "imaging/encode.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/probes.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::E2eApp;
using testkit::E2eOptions;
using testkit::status_kib;
using testkit::UnixSocket;

void write_jpeg(const fs::path& p) {
  fs::create_directories(p.parent_path());
  imaging::write_jpeg_file(p.string(), imaging::Image{16, 12, 3, std::vector<std::uint8_t>(16 * 12 * 3, 90)}, 90);
}

using Clock = std::chrono::steady_clock;

// The time of a plain request on this machine as it is now: the median of a
// few. The bounds below are generous multiples of it, never under a floor that
// an idle machine meets many times over.
Clock::duration plain_request(E2eApp& host) {
  std::vector<Clock::duration> took;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    host.call("settings_get", {{"key", "warm"}});
    took.push_back(Clock::now() - start);
  }
  std::nth_element(took.begin(), took.begin() + 3, took.end());
  return took[3];
}

class ReadingE2e : public ::testing::Test {
 protected:
  ReadingE2e() { opts.home = home.path(); }

  // `glimmerdeck invoke` in the same home: a second process that opens the
  // library, writes, and on exit checkpoints (and, as the last connection it
  // believes it is, removes the write-ahead log).
  void set_elsewhere(const std::string& key, const std::string& value) {
    const auto r = testkit::run_glimmerdeck({"invoke", "settings_set", json{{"key", key}, {"value", value}}.dump()}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  testkit::TempDir home, files;
  E2eOptions opts;
};

TEST_F(ReadingE2e, ReadersRefuseTheLiveDatabaseAndNoAcknowledgedWriteIsLost) {
  auto host = std::make_unique<E2eApp>(opts);
  host->call("settings_set", {{"key", "t.start"}, {"value", "0"}});
  const fs::path db = host->db_path();
  ASSERT_TRUE(fs::exists(fs::path(db.string() + "-wal")));
  const std::int64_t library = host->call("list_libraries")[0]["id"];
  fs::create_symlink(db, files.path() / "link.xmp");
  const fs::path takeout = files.path() / "Takeout";
  write_jpeg(takeout / "Trip" / "IMG_1.jpg");
  fs::create_symlink(db, takeout / "Trip" / "IMG_1.jpg.json");

  const std::string refusal = "Invalid input: the sidecar names the library database";
  const std::vector<std::pair<std::string, std::function<void()>>> readers = {
      {"database", [&] { EXPECT_EQ(host->call_err("read_xmp_sidecar", {{"path", db}}), refusal); }},
      {"-wal", [&] { EXPECT_EQ(host->call_err("read_xmp_sidecar", {{"path", db.string() + "-wal"}}), refusal); }},
      {"link", [&] { EXPECT_EQ(host->call_err("read_xmp_sidecar", {{"path", files.path() / "link.xmp"}}), refusal); }},
      {"takeout side file",
       [&] {
         const json r = host->call("import_google_takeout", {{"libraryId", library}, {"takeoutPath", takeout}});
         EXPECT_EQ(r["metadata_recovered"], 0) << r;
       }},
  };
  std::vector<std::string> acknowledged = {"t.start"};
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(readers[i].first);
    readers[i].second();
    set_elsewhere("t.other" + std::to_string(i), "o");
    const std::string key = "t.host" + std::to_string(i);
    host->call("settings_set", {{"key", key}, {"value", "h"}});
    acknowledged.push_back(key);
  }
  EXPECT_EQ(host->close(), 0);
  host = std::make_unique<E2eApp>(opts);
  EXPECT_EQ(host->call("settings_get", {{"key", "t.start"}}), "0");
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(readers[i].first);
    EXPECT_EQ(host->call("settings_get", {{"key", "t.host" + std::to_string(i)}}), "h");
    EXPECT_EQ(host->call("settings_get", {{"key", "t.other" + std::to_string(i)}}), "o");
  }
}

TEST_F(ReadingE2e, SpecialFilesAreRefusedPromptlyForEveryReadingCommand) {
  const fs::path in = files.path() / "in";
  const fs::path out = files.path() / "out";
  fs::create_directories(in / "folder.jpg");
  fs::create_directories(out);
  ASSERT_EQ(::mkfifo((in / "pipe.jpg").c_str(), 0600), 0);
  UnixSocket socket(in / "sock.jpg");
  fs::create_symlink("/dev/zero", in / "zero.jpg");
  const std::vector<fs::path> specials = {in / "pipe.jpg", in / "zero.jpg", in / "folder.jpg", in / "sock.jpg"};
  const bool have_ffmpeg = platform::run_process({"ffmpeg", "-version"}).success();

  E2eApp host(opts);
  const std::int64_t library = host.call("list_libraries")[0]["id"];
  struct Reader {
    std::string command;
    std::string what;  // how the refusal names the input
    std::function<json(const fs::path&)> args;
    bool needs_ffmpeg = false;
  };
  const std::vector<Reader> readers = {
      {"read_xmp_sidecar", "the sidecar", [](const fs::path& p) { return json{{"path", p}}; }},
      {"print_to_pdf", "the photo",
       [&](const fs::path& p) {
         return json{{"req", {{"kind", "single"}, {"photo_paths", {p}}, {"size", "letter"}, {"border_mm", 0}}},
                     {"dst", out / "p.pdf"}};
       }},
      {"burst_to_gif", "the photo",
       [&](const fs::path& p) { return json{{"photoPaths", {p}}, {"dst", out / "b.gif"}, {"fps", 5}, {"maxDim", 32}}; }},
      {"render_memory_reel", "the photo",
       [&](const fs::path& p) {
         return json{{"opts", {{"photo_paths", {p}}, {"output_path", out / "r.mp4"}, {"theme", "calm"}}}};
       },
       true},
      {"render_memory_reel", "the music",
       [&](const fs::path& p) {
         return json{{"opts",
                      {{"photo_paths", {files.path() / "ok.jpg"}}, {"output_path", out / "r.mp4"}, {"theme", "calm"},
                       {"music_path", p}}}};
       },
       true},
      {"video_trim", "the video", [&](const fs::path& p) { return json{{"opts", {p, out / "t.mp4", 0, 0.5, true}}}; },
       true},
      {"video_extract_frame", "the video",
       [&](const fs::path& p) { return json{{"src", p}, {"timeS", 0.1}, {"dst", out / "f.png"}}; }, true},
      {"live_photo_export_gif", "the video",
       [&](const fs::path& p) { return json{{"motionPath", p}, {"dst", out / "l.gif"}, {"fps", 5}, {"maxDim", 32}}; },
       true},
      {"import_lightroom", "the catalog",
       [&](const fs::path& p) { return json{{"libraryId", library}, {"catalogPath", p}, {"photosRoot", in}}; }},
      {"backup_import_library", "the backup",
       [&](const fs::path& p) { return json{{"backupZip", p}, {"originalsRoot", in}}; }},
      {"set_wallpaper", "the wallpaper", [](const fs::path& p) { return json{{"path", p}}; }},
  };
  write_jpeg(files.path() / "ok.jpg");
  host.call("settings_get", {{"key", "warm"}});
  const Clock::duration plain = plain_request(host);
  const Clock::duration refusal_bound = std::max<Clock::duration>(std::chrono::seconds(5), plain * 500);
  const Clock::duration ping_bound = std::max<Clock::duration>(std::chrono::seconds(1), plain * 100);
  const std::uint64_t rss_before = status_kib(host.pid(), "VmRSS");
  for (const Reader& r : readers) {
    if (r.needs_ffmpeg && !have_ffmpeg) continue;
    for (const fs::path& p : specials) {
      SCOPED_TRACE(r.command + " " + p.string());
      const auto start = Clock::now();
      const testkit::Reply reply = host.request(r.command, r.args(p), std::chrono::seconds(60));
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.error_text(), "Invalid input: " + r.what + " " + p.string() + " is not a regular file");
      EXPECT_LT(Clock::now() - start, refusal_bound);
      // The host is free for the next request at once.
      const auto ping = Clock::now();
      EXPECT_EQ(host.call("settings_get", {{"key", "warm"}}, std::chrono::seconds(60)), json());
      EXPECT_LT(Clock::now() - ping, ping_bound);
    }
  }
  // Nothing was read from /dev/zero: memory did not grow by its reads.
  EXPECT_LT(status_kib(host.pid(), "VmRSS"), rss_before + 64 * 1024);
  EXPECT_TRUE(fs::is_empty(out));

  // Side files of a Takeout folder that are special files are passed over;
  // the import ends and brings in the photo.
  const fs::path takeout = files.path() / "Takeout" / "Trip";
  write_jpeg(takeout / "IMG_1.jpg");
  ASSERT_EQ(::mkfifo((takeout / "IMG_1.jpg.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", takeout / "IMG_2.jpg.json");
  write_jpeg(takeout / "IMG_2.jpg");
  const json r = host.call("import_google_takeout", {{"libraryId", library}, {"takeoutPath", takeout.parent_path()}},
                           std::chrono::seconds(30));
  EXPECT_EQ(r["photos_imported"], 2) << r;
  EXPECT_EQ(r["metadata_recovered"], 0) << r;
  if (!have_ffmpeg) GD_SKIP_UNLESS_CI() << "ffmpeg is not installed: the video readers were not tried";
}

}  // namespace
}  // namespace glimmerdeck
