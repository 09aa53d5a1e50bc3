// Files written for the user survive a kill: the program is killed while it
// writes a backup and an export, and restarted. No final name holds a partial
// file, a destination folder holds only the one hidden temporary file the
// kill interrupted, what killed writers left in the program's own folders is
// gone after the next start, and what they left in the user's folders once
// it is an hour old.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <zip.h>

#include <fstream>
#include <thread>

#include <vips/vips8>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/probes.h"
#include "support/temp_home.h"
#include "file_safety/atomic_file.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_jpeg(const fs::path& p, int w, int h, int shade) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  vips::VImage noise = vips::VImage::gaussnoise(w, h) + shade;
  vips::VImage img = noise.bandjoin(noise).bandjoin(noise);
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

// The names in a folder split into the writer's temporaries and the rest.
struct Listing {
  std::vector<fs::path> temporaries, files;
};
Listing list(const fs::path& dir) {
  Listing l;
  for (const auto& e : fs::directory_iterator(dir))
    (file_safety::is_atomic_temp_name(e.path().filename().native()) ? l.temporaries : l.files).push_back(e.path());
  return l;
}

bool whole_zip(const fs::path& archive) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) return false;
  const bool ok = zip_name_locate(za, "README.txt", 0) >= 0;
  zip_discard(za);
  return ok;
}

// A JPEG is whole when it ends in its end-of-image marker.
bool whole_jpeg(const fs::path& file) {
  const std::string b = bytes_of(file);
  return b.size() > 4 && b.compare(0, 2, "\xff\xd8") == 0 && b.compare(b.size() - 2, 2, "\xff\xd9") == 0;
}

void age(const fs::path& p, int seconds) {
  timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(p.c_str(), tv), 0) << p;
}

std::string temp_name(const std::string& target) {
  return "." + target + "." + "3b241101-e2bb-4255-8caf-4136c566a962" + ".tmp";
}

TEST(DurableFilesE2e, KilledWritersLeaveNoPartialFileAndTheNextStartSweepsOwnFolders) {
  TempDir home, files;
  E2eOptions opts;
  opts.home = home.path();
  const fs::path backups = files.path() / "backups";
  const fs::path exports = files.path() / "exports";
  fs::create_directories(backups);
  std::vector<std::int64_t> ids;
  fs::path thumbs;
  {
    // Held right after the archive's temporary file is made, and killed there.
    WriterPause pause(files.path(), ".lib.zip.");
    E2eOptions held = opts;
    held.env = pause.env();
    E2eApp app(held);
    thumbs = app.call("get_thumbs_root").get<std::string>();
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    const std::int64_t library = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
    // Many small photos: the export is still writing when its first file
    // lands, on any machine, and the whole run stays short.
    conn.execute("BEGIN");
    for (int i = 0; i < 200; ++i) {
      const fs::path p = files.path() / ("p" + std::to_string(i) + ".jpg");
      write_jpeg(p, 160, 120, 20 + i);
      conn.execute("INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES (?1, ?2, ?3, ?4, 10)",
                   "u" + std::to_string(i), library, p.string(), p.filename().string());
      ids.push_back(conn.last_insert_rowid());
    }
    conn.execute("COMMIT");

    app.send("backup_export_library", {{"libraryId", library}, {"destZip", (backups / "lib.zip").string()}});
    ASSERT_TRUE(pause.wait_held(std::chrono::seconds(120)));
    app.kill();
  }
  {
    const Listing l = list(backups);
    EXPECT_EQ(l.temporaries.size(), 1u);
    EXPECT_TRUE(l.files.empty());
  }
  {
    // The export: killed while one of its files is being written.
    WriterPause pause(files.path(), ".p7.jpg.");
    E2eOptions held = opts;
    held.env = pause.env();
    E2eApp app(held);
    app.send("export_photos", {{"photoIds", ids},
                               {"destDir", exports.string()},
                               {"spec", {{"format", "jpeg"}, {"quality", 95}}},
                               {"asZip", false}});
    ASSERT_TRUE(pause.wait_held(std::chrono::seconds(120)));
    app.kill();
  }
  {
    const Listing l = list(exports);
    EXPECT_GE(l.temporaries.size(), 1u);
    EXPECT_LT(l.files.size(), ids.size());
    for (const auto& f : l.files) EXPECT_TRUE(whole_jpeg(f)) << f;
  }

  // What killed writers leave in the program's own folders (a pull into the
  // sync inbox, thumbnails, face crops, a model or cloud download), aged past
  // the hour a writer may still be at work; beside them a fresh temporary and
  // files that only look like one.
  const fs::path data_home = home.path() / ".local" / "share";
  const fs::path inbox = data_home / "GlimmerDeck" / "sync_inbox";
  const fs::path models = data_home / "com.quorvale.glimmerdeck" / "models";
  const std::vector<fs::path> stale = {
      inbox / temp_name(std::string(64, 'a') + ".jpg"),
      thumbs / "ab" / temp_name("abcdef.jpg"),
      thumbs.parent_path() / "face_thumbs" / "160" / temp_name("7.jpg"),
      models / temp_name("yolov8n.onnx"),
      thumbs.parent_path() / "_imports" / "source-1" / temp_name("IMG_1.jpg"),
  };
  const std::vector<fs::path> kept = {
      inbox / ("x" + temp_name("b.jpg")),  // not of the writer's naming
      models / ".yolov8n.onnx.tmp",
      thumbs / "ab" / "abcdef.jpg",
  };
  for (const auto& p : stale) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "partial";
    age(p, 2 * 3600);
  }
  for (const auto& p : kept) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "keep";
    age(p, 2 * 3600);
  }
  const fs::path fresh = inbox / temp_name("c.jpg");
  std::ofstream(fresh) << "being written";
  const std::size_t left_at_destinations = list(backups).temporaries.size() + list(exports).temporaries.size();

  {
    E2eApp app(opts);
    const auto log = app.log_path();
    EXPECT_TRUE(wait_for([&] { return bytes_of(log).find("removed 5 stale temporary files") != std::string::npos; },
                         std::chrono::seconds(30)))
        << bytes_of(log);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(fresh));
    // A temporary beside a user's destination stays while its writer may
    // still be at work.
    EXPECT_EQ(list(backups).temporaries.size() + list(exports).temporaries.size(), left_at_destinations);
    app.close();
  }

  // Once they are older than that, the next start removes what the killed
  // writers left in the user's folders, and only that: a file that merely
  // looks like one of the writer's temporaries stays.
  const fs::path look_alike = exports / temp_name("mine.jpg");
  std::ofstream(look_alike) << "not the writer's";
  for (const fs::path& dir : {backups, exports}) {
    for (const auto& p : list(dir).temporaries) age(p, 3 * 3600);
  }
  {
    E2eApp app(opts);
    EXPECT_TRUE(wait_for([&] { return fs::is_empty(backups) && list(exports).temporaries.size() == 1; },
                         std::chrono::seconds(30)));
    EXPECT_TRUE(fs::is_empty(backups));
    EXPECT_EQ(list(exports).temporaries, std::vector<fs::path>{look_alike});
    app.close();
  }
}

}  // namespace
}  // namespace glimmerdeck::testkit
