// Every command that writes a file at a path its caller names, pointed at
// the library database and its companions, a file of the data folder, a
// library photo (directly, through a link and through a ".." spelling) and
// its own input: each is refused for the reason that target calls for,
// nothing changes, the library still opens.
// Also the refusals that must come before any work: export rename patterns,
// and the texts of failures that name the wrong thing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/connection.h"
#include "imaging/encode.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/probes.h"
#include "support/temp_home.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testkit::E2eApp;
using testkit::E2eOptions;
using testkit::bytes_of;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

bool make_clip(const fs::path& out) {
  return platform::run_process({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=1", "-c:v", "libx264", "-preset", "ultrafast",
                                "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", out.string()})
      .success();
}

// A library of three photos (one a live photo with its motion file) and a
// clip, all rows of the running program's database.
struct Library {
  explicit Library(E2eApp& app, const fs::path& root) : photos(root / "photos") {
    fs::create_directories(photos / "sub");
    imaging::write_jpeg_file((photos / "a.jpg").string(),
                             imaging::Image{64, 48, 3, std::vector<std::uint8_t>(64 * 48 * 3, 90)}, 90);
    imaging::write_image_file(photos / "b.png", imaging::Image{32, 32, 3, std::vector<std::uint8_t>(32 * 32 * 3, 200)});
    clip_ok = make_clip(photos / "clip.mp4") && make_clip(photos / "motion.mov");
    app.call("get_thumbs_root");
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    library = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
    int serial = 0;
    auto add = [&](const std::string& name, std::optional<std::string> motion) {
      conn.execute(
          "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, motion_path) "
          "VALUES (?1, ?2, ?3, ?4, 10, ?5)",
          "u-" + std::to_string(++serial), library, (photos / name).string(), name, motion);
      return conn.last_insert_rowid();
    };
    a = add("a.jpg", (photos / "motion.mov").string());
    b = add("b.png", std::nullopt);
    add("clip.mp4", std::nullopt);
    // Rows only, no files: an export of the original keeps the source's
    // extension, so these let it name the database's files and a video.
    for (const std::string ext : {"db", "db-wal", "db-shm", "mov"})
      by_extension["." + ext] = add("c." + ext, std::nullopt);
  }
  fs::path photos;
  bool clip_ok = false;
  std::int64_t library = 0, a = 0, b = 0;
  std::map<std::string, std::int64_t> by_extension;
};

struct Command {
  std::string name;
  std::string input;  // one of its own inputs; empty when it reads no file
  std::function<json(const fs::path& dst)> args;
};

TEST(DestinationsE2e, NoCommandWritesOverTheLibraryOrItsInputs) {
  testkit::TempDir files, home;
  E2eOptions opts;
  opts.home = home.path();
  auto app = std::make_unique<E2eApp>(opts);
  Library lib(*app, files.path());
  ASSERT_TRUE(lib.clip_ok) << "ffmpeg could not make the test clips";
  const fs::path& ph = lib.photos;
  const std::string a = (ph / "a.jpg").string(), b = (ph / "b.png").string(), clip = (ph / "clip.mp4").string(),
                    motion = (ph / "motion.mov").string();
  fs::create_directories(files.path() / "links");
  fs::create_symlink(ph / "a.jpg", files.path() / "links" / "a-link.jpg");
  const fs::path kept = app->data_dir() / "thumbnails" / "zz" / "kept.webp";
  fs::create_directories(kept.parent_path());
  std::ofstream(kept) << "a cache file";
  const fs::path db = app->db_path();
  const fs::path wal = db.string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));

  // Inputs that are no library photo, so that a target naming one is refused
  // as an input rather than as an original.
  const fs::path loose = files.path() / "loose";
  fs::create_directories(loose);
  fs::copy_file(ph / "b.png", loose / "in.png");
  fs::copy_file(ph / "clip.mp4", loose / "in.mp4");
  const std::string png = (loose / "in.png").string(), mp4 = (loose / "in.mp4").string();

  // The export names its file from the folder and the pattern: the target's
  // folder and stem, with the extension its format gives; "original" keeps
  // the source's, so a row of the target's extension reaches any name.
  auto export_args = [&](const fs::path& dst) {
    const std::string ext = dst.extension().string();
    const std::map<std::string, std::pair<std::string, std::int64_t>> encoded = {
        {".png", {"png", lib.b}}, {".jpg", {"jpeg", lib.a}}, {".webp", {"webp", lib.a}}};
    std::pair<std::string, std::int64_t> how;
    if (encoded.count(ext)) {
      how = encoded.at(ext);
    } else if (lib.by_extension.count(ext)) {
      how = {"original", lib.by_extension.at(ext)};
    } else {
      return json();
    }
    const auto& [format, id] = how;
    return json{{"photoIds", {id}},
                {"destDir", dst.parent_path().string()},
                {"spec", {{"format", format}, {"rename_pattern", dst.stem().string()}}},
                {"asZip", false}};
  };
  const std::vector<Command> commands = {
      {"export_photos", b, export_args},
      {"export_photo", b,
       [&](const fs::path& d) { return json{{"photoId", lib.b}, {"destPath", d}, {"applyEdits", false}}; }},
      {"backup_export_library", "",
       [&](const fs::path& d) { return json{{"libraryId", lib.library}, {"destZip", d}}; }},
      {"print_to_pdf", png,
       [&](const fs::path& d) {
         return json{{"req", {{"kind", "single"}, {"photo_paths", {png}}, {"size", "letter"}, {"border_mm", 0}}},
                     {"dst", d}};
       }},
      {"render_qr", "", [&](const fs::path& d) { return json{{"url", "http://x/"}, {"dst", d}, {"sizePx", 64}}; }},
      {"burst_to_gif", png,
       [&](const fs::path& d) { return json{{"photoPaths", {a, png}}, {"dst", d}, {"fps", 5}, {"maxDim", 32}}; }},
      {"video_extract_frame", mp4,
       [&](const fs::path& d) { return json{{"src", mp4}, {"timeS", 0.2}, {"dst", d}}; }},
      {"video_trim", clip, [&](const fs::path& d) { return json{{"opts", {clip, d, 0, 0.5, true}}}; }},
      {"video_speed", mp4, [&](const fs::path& d) { return json{{"opts", {mp4, d, 2, false}}}; }},
      {"video_stabilize", mp4, [&](const fs::path& d) { return json{{"src", mp4}, {"dst", d}}; }},
      {"live_photo_export_gif", motion,
       [&](const fs::path& d) { return json{{"motionPath", motion}, {"dst", d}, {"fps", 5}, {"maxDim", 32}}; }},
      {"live_photo_loop", mp4,
       [&](const fs::path& d) { return json{{"motionPath", mp4}, {"dst", d}, {"count", 2}}; }},
      {"live_photo_export_video", mp4,
       [&](const fs::path& d) { return json{{"motionPath", mp4}, {"dst", d}}; }},
      {"live_photo_bounce", mp4, [&](const fs::path& d) { return json{{"motionPath", mp4}, {"dst", d}}; }},
      {"live_photo_export_still", mp4,
       [&](const fs::path& d) { return json{{"motionPath", mp4}, {"timeS", 0.2}, {"dst", d}}; }},
      {"render_memory_reel", png,
       [&](const fs::path& d) {
         return json{{"opts", {{"photo_paths", {a, png}}, {"output_path", d}, {"theme", "calm"}}}};
       }},
      {"write_xmp_sidecar", "",
       [&](const fs::path& d) {
         return json{{"path", d}, {"data", {{"title", "T"}, {"keywords", json::array()}}}};
       }},
      {"ai_remove_background", png, [&](const fs::path& d) { return json{{"req", {{"src", png}, {"dst", d}}}}; }},
      {"ai_sky_replace", png,
       [&](const fs::path& d) { return json{{"req", {{"src", a}, {"dst", d}, {"sky_image", png}}}}; }},
      {"ai_magic_eraser", png,
       [&](const fs::path& d) { return json{{"req", {{"src", a}, {"dst", d}, {"mask_png", png}}}}; }},
      {"ai_unblur", b, [&](const fs::path& d) { return json{{"req", {{"src", b}, {"dst", d}}}}; }},
      {"ai_style_transfer", png,
       [&](const fs::path& d) { return json{{"req", {{"src", png}, {"dst", d}, {"style_id", "mosaic"}}}}; }},
  };
  // Each target with the one refusal it must meet: a check that fails to
  // see a target for what it is would let a later, broader one refuse it.
  const std::string kDatabase = "names the library database", kDataFolder = "is inside the program's data folder",
                    kOriginal = "is the library original", kInput = "names an input of the request";
  struct Target {
    std::string what;
    fs::path path;
    std::string reason;
  };
  const fs::path shm = db.string() + "-shm";
  ASSERT_TRUE(fs::exists(shm));
  const std::vector<Target> targets = {
      {"the database", db, kDatabase},
      {"its write-ahead log", wal, kDatabase},
      {"its shared-memory index", shm, kDatabase},
      {"a data-folder file", kept, kDataFolder},
      {"a library original", ph / "a.jpg", kOriginal + " " + a},
      {"the original through a link", files.path() / "links" / "a-link.jpg", kOriginal + " " + a},
      {"the original through ..", ph / "sub" / ".." / "a.jpg", kOriginal + " " + a},
      {"a live photo's motion file", ph / "motion.mov", kOriginal + " " + motion},
  };

  const std::vector<fs::path> watched = {db,           wal,           kept, ph / "a.jpg", ph / "b.png", ph / "clip.mp4",
                                         ph / "motion.mov", loose / "in.png", loose / "in.mp4"};
  std::map<fs::path, std::string> before;
  for (const auto& f : watched) before[f] = bytes_of(f);
  const auto photo_names = names_in(ph);
  const auto data_names = names_in(app->data_dir() / "thumbnails");

  const std::set<std::string> library_files = {a, b, clip, motion};
  for (const Command& c : commands) {
    std::vector<Target> all = targets;
    if (!c.input.empty()) {
      // An input that is a library photo is refused as the original first.
      all.push_back({"its own input", c.input, library_files.count(c.input) ? kOriginal + " " + c.input : kInput});
    }
    for (const Target& t : all) {
      SCOPED_TRACE(c.name + " onto " + t.what);
      const json args = c.args(t.path);
      if (args.is_null()) {
        ADD_FAILURE() << "no request reaches this target";
        continue;
      }
      const testkit::Reply r = app->request(c.name, args);
      EXPECT_FALSE(r.ok) << r.raw;
      const std::string err = r.error_text();
      EXPECT_EQ(err.rfind("Invalid input: ", 0), 0u) << err;
      EXPECT_NE(err.find(t.reason), std::string::npos) << err << "\n  wanted: " << t.reason;
    }
  }

  for (const auto& f : watched) EXPECT_EQ(bytes_of(f), before[f]) << f;
  EXPECT_EQ(names_in(ph), photo_names);
  EXPECT_EQ(names_in(app->data_dir() / "thumbnails"), data_names);
  EXPECT_TRUE(fs::exists(wal));

  // A new file beside the originals is written as usual.
  EXPECT_EQ(app->call("render_qr", {{"url", "http://x/"}, {"dst", ph / "qr.png"}, {"sizePx", 64}}), nullptr);
  EXPECT_GT(fs::file_size(ph / "qr.png"), 0u);

  // The library opens afterwards, in a fresh start, with every row.
  EXPECT_EQ(app->close(), 0);
  app = std::make_unique<E2eApp>(opts);
  EXPECT_EQ(app->call("list_libraries").size(), 1u);
  db::Connection check(db);
  EXPECT_EQ(check.query_i64("SELECT COUNT(*) FROM photos"), 7);
  EXPECT_EQ(check.query_opt_text("PRAGMA integrity_check"), std::optional<std::string>("ok"));
}

TEST(DestinationsE2e, RefusalsComeBeforeAnyWorkAndNameTheRightThing) {
  testkit::TempDir files;
  E2eApp app;
  Library lib(app, files.path());
  ASSERT_TRUE(lib.clip_ok);
  const fs::path out = files.path() / "out";

  // Rename patterns with NUL or "..": refused, no folder or file made.
  for (const std::string& pattern : {std::string("cut\0here", 8), std::string(".."), std::string("{name}..x"),
                                    std::string("../{name}")}) {
    SCOPED_TRACE(pattern);
    const std::string err = app.call_err(
        "export_photos", {{"photoIds", {lib.a}}, {"destDir", out}, {"spec", {{"rename_pattern", pattern}}}, {"asZip", false}});
    EXPECT_EQ(err.rfind("Invalid input: the rename pattern", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(files.path() / "cut.jpg"));
  }

  // The live database is not read as a photo: a descriptor of it, once
  // closed, would drop the host's locks.
  const std::string reads_db = app.call_err(
      "print_to_pdf", {{"req", {{"kind", "single"}, {"photo_paths", {app.db_path()}}, {"size", "letter"}, {"border_mm", 0}}},
                       {"dst", files.path() / "db.pdf"}});
  EXPECT_EQ(reads_db, "Invalid input: an input of the request names the library database");
  EXPECT_FALSE(fs::exists(files.path() / "db.pdf"));

  // A frame past the end of the video says so, and leaves nothing.
  const std::string clip = (lib.photos / "clip.mp4").string();
  for (const std::string cmd : {"video_extract_frame", "live_photo_export_still"}) {
    SCOPED_TRACE(cmd);
    json args = {{"timeS", 30}, {"dst", files.path() / "late.png"}};
    args[cmd == "video_extract_frame" ? "src" : "motionPath"] = clip;
    const std::string err = app.call_err(cmd, args);
    EXPECT_NE(err.find("no frame was produced at 30.000 s"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(files.path() / "late.png"));
  }

  // A single export into a missing folder names the destination.
  const fs::path missing = files.path() / "nowhere" / "a.jpg";
  for (const bool edits : {false, true}) {
    const std::string err =
        app.call_err("export_photo", {{"photoId", lib.a}, {"destPath", missing}, {"applyEdits", edits}});
    EXPECT_NE(err.find(missing.string()), std::string::npos) << err;
    EXPECT_EQ(err.find((lib.photos / "a.jpg").string()), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace glimmerdeck
