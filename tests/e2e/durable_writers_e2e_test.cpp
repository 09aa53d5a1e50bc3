// Every writer of files the user keeps, seen from the system calls of the
// running program (strace): an export, a burst GIF, an XMP sidecar, a photo
// received from a phone and a cloud download each reach their final name
// by a rename (or link) of a file that was flushed before it, and the folder
// is flushed after it, so a file reported written survives a power cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <vips/vips8>

#include "db/connection.h"
#include "import/hashing.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_jpeg(const fs::path& p, int shade) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  (vips::VImage::black(32, 24, vips::VImage::option()->set("bands", 3)) + shade)
      .cast(VIPS_FORMAT_UCHAR)
      .jpegsave(p.c_str());
}

// The calls of a trace that matter here, in the order they returned.
struct Call {
  enum Kind { Flush, Move } kind;
  fs::path path;  // Flush: the file or folder flushed; Move: the source
  fs::path to;    // Move: the new name
};

// Reads `strace -f -y` output: a call split by another thread's (its
// "<unfinished ...>" and "<... resumed>" halves) is joined and counted where
// it returned; failed calls are left out.
std::vector<Call> read_trace(const fs::path& file) {
  static const std::regex start(R"(^(\d+)\s+(.*)$)");
  static const std::regex flush(R"(^f(?:data)?sync\(\d+<([^>]*)>\)\s*=\s*0\s*$)");
  static const std::regex moved(R"(^(?:rename|renameat2?|link|linkat)\(.*\)\s*=\s*0\s*$)");
  static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
  std::ifstream in(file);
  std::map<std::string, std::string> unfinished;
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, start)) continue;
    const std::string pid = m[1];
    std::string text = m[2];
    if (const auto cut = text.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[pid] = text.substr(0, cut);
      continue;
    }
    if (text.rfind("<... ", 0) == 0) {
      const auto rest = text.find("resumed>");
      if (rest == std::string::npos || !unfinished.count(pid)) continue;
      text = unfinished[pid] + text.substr(rest + 8);
      unfinished.erase(pid);
    }
    if (std::regex_match(text, m, flush)) {
      calls.push_back({Call::Flush, fs::path(m[1].str()), {}});
    } else if (std::regex_match(text, moved)) {
      std::vector<std::string> names;
      for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) names.push_back((*it)[1]);
      if (names.size() >= 2) calls.push_back({Call::Move, names[names.size() - 2], names.back()});
    }
  }
  return calls;
}

// Paths as the trace shows a descriptor's: links resolved.
fs::path real(const fs::path& p) { return fs::weakly_canonical(p).lexically_normal(); }

// Empty when `target` was put in place durably; else what was missing.
std::string durability_fault(const std::vector<Call>& calls, const fs::path& target) {
  const auto move = std::find_if(calls.begin(), calls.end(),
                                 [&](const Call& c) { return c.kind == Call::Move && real(c.to) == real(target); });
  if (move == calls.end()) return "never renamed or linked into place";
  const bool flushed_before = std::any_of(
      calls.begin(), move, [&](const Call& c) { return c.kind == Call::Flush && c.path == real(move->path); });
  const bool folder_after = std::any_of(move, calls.end(), [&](const Call& c) {
    return c.kind == Call::Flush && c.path == real(target).parent_path();
  });
  if (!flushed_before) return "the file " + move->path.string() + " was not flushed before it took its name";
  if (!folder_after) return "the folder was not flushed after the file took its name";
  return "";
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

TEST(DurableWritersE2e, KeptFilesAreFlushedAroundTheirRename) {
  {
    platform::ProcessOptions o;
    o.stderr_mode = platform::ChildOutput::Capture;
    const auto r = platform::run_process({"strace", "-f", "-qq", "-o", "/dev/null", "true"}, o);
    if (!r.success()) {
      GD_SKIP_UNLESS_CI() << "the test reads the program's system calls with strace, which cannot trace here: "
                          << r.stderr_text;
    }
  }
  if (!platform::run_quietly_ok({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"})) {
    GD_SKIP_UNLESS_CI() << "python3-cryptography is not installed";
  }
  TempDir files, work;
  const fs::path trace = work.path() / "trace.txt";
  E2eOptions opts;
  opts.binary = "/usr/bin/strace";
  opts.args = {"-f", "-qq", "-y", "--seccomp-bpf", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat",
               "-o", trace.string(), GD_BINARY_PATH};
  // LeakSanitizer stops the world with ptrace, which a traced process cannot.
  opts.env = {{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}};
  E2eApp app(opts);
  const fs::path thumbs = app.call("get_thumbs_root").get<std::string>();

  // A library of two photos, imported so they carry their hashes.
  const fs::path photos = files.path() / "photos";
  fs::create_directories(photos);
  write_jpeg(photos / "known.jpg", 60);
  write_jpeg(photos / "other.jpg", 120);
  std::int64_t library = 0, known = 0;
  std::string known_sha;
  {
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('w', 'W', ?1)", photos.string());
    library = conn.last_insert_rowid();
  }
  ASSERT_EQ(app.call("import_folder", {{"libraryId", library}, {"path", photos.string()}}), 2);
  {
    db::Connection conn(app.db_path(), db::Connection::Flags::ReadOnly);
    known = conn.query_i64("SELECT id FROM photos WHERE filename = 'known.jpg'");
    known_sha = *conn.query_opt_text("SELECT sha256 FROM photos WHERE id = ?1", known);
  }

  // The export.
  const fs::path exports = files.path() / "exports";
  app.call("export_photos", {{"photoIds", {known}},
                             {"destDir", exports.string()},
                             {"spec", {{"format", "jpeg"}}},
                             {"asZip", false}});
  // The burst GIF and the sidecar.
  const fs::path gif = files.path() / "burst.gif", sidecar = files.path() / "known.xmp";
  app.call("burst_to_gif", {{"photoPaths", {(photos / "known.jpg").string(), (photos / "other.jpg").string()}},
                            {"dst", gif.string()},
                            {"fps", 5},
                            {"maxDim", 32}});
  app.call("write_xmp_sidecar", {{"path", sidecar.string()}, {"data", {{"title", "T"}, {"keywords", {"k"}}}}});

  // A photo a phone uploads, received into the sync inbox.
  const std::string thumb = app.call("get_thumbnail", {{"photoId", known}, {"sizeKey", "sm"}});
  const std::string thumb_sha = import::sha256_file(thumb);
  app.call("sync_enable", {{"enabled", true}});
  const json share = app.call("create_share", {{"photoIds", {known}}});
  const json offer = app.call("sync_create_pairing");
  write_jpeg(files.path() / "upload.jpg", 200);
  platform::ProcessOptions phone;
  phone.stdout_mode = platform::ChildOutput::Capture;
  phone.stderr_mode = platform::ChildOutput::Capture;
  phone.timeout = std::chrono::seconds(120);
  const auto r = platform::run_process(
      {"/usr/bin/python3", std::string(GD_SOURCE_DIR) + "/tests/e2e/scripts/sync_phone.py",
       "http://127.0.0.1:" + std::to_string(share["port"].get<int>()), offer["qr_payload"].get<std::string>(),
       (files.path() / "upload.jpg").string(), known_sha, thumb_sha},
      phone);
  ASSERT_TRUE(r.success()) << r.stdout_text << r.stderr_text;

  // A cloud download (the local stand-in: no network), completed from its ".part".
  const fs::path remote = files.path() / "remote";
  fs::create_directories(remote);
  write_jpeg(remote / "IMG_1.jpg", 30);
  const std::int64_t source =
      app.call("create_source", {{"libraryId", library}, {"provider", "apple_local"}, {"displayName", "Mac"}});
  app.call("save_provider_credentials",
           {{"provider", "apple_local"}, {"clientId", "-"}, {"redirectUri", remote.string()}});
  app.call("authenticate_source", {{"sourceId", source}});
  std::string source_uuid;
  {
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    conn.execute("INSERT INTO source_assets (source_id, remote_id, filename, size_bytes) VALUES (?1, ?2, ?3, ?4)",
                 source, (remote / "IMG_1.jpg").string(), "IMG_1.jpg",
                 static_cast<std::int64_t>(fs::file_size(remote / "IMG_1.jpg")));
    conn.execute("INSERT INTO download_queue (source_asset_id) VALUES (?1)", conn.last_insert_rowid());
    source_uuid = *conn.query_opt_text("SELECT uuid FROM sources WHERE id = ?1", source);
  }
  app.call("start_sync", {{"libraryId", library}, {"sourceId", source}});
  app.wait_event_where("cloud-source-progress", [](const json& p) { return p["state"] == "idle"; }, 60s);
  const fs::path inbox = app.home() / ".local" / "share" / "GlimmerDeck" / "sync_inbox";
  const fs::path downloads = thumbs.parent_path() / "_imports" / source_uuid;
  EXPECT_EQ(app.close(), 0) << app.stderr_text();

  struct Writer {
    std::string what;
    std::vector<fs::path> targets;
  };
  const std::vector<Writer> writers = {
      {"export", files_in(exports)},
      {"burst GIF", {gif}},
      {"XMP sidecar", {sidecar}},
      {"photo received from a phone", files_in(inbox)},
      {"cloud download", files_in(downloads)},
  };
  const std::vector<Call> calls = read_trace(trace);
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(w.targets.size(), 1u);
    for (const fs::path& t : w.targets) {
      EXPECT_TRUE(fs::exists(t)) << t;
      EXPECT_EQ(durability_fault(calls, t), "") << t;
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::testkit
