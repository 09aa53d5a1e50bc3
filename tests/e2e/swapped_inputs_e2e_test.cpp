// What is checked is what is read. The program runs with the input opener's
// swap hook: every photo below the media folder that it has opened and
// checked is replaced, under its name, by a link to the live library
// database before the opener returns. Each way a photo leaves the program
// (a share tile as it is and as a rendition, a phone's file download, a PDF,
// a burst GIF, an export, a memory reel) must still be made from the photo
// itself, and nothing may read, send or render the database through the
// swapped name; every write the host acknowledged meanwhile is there after a
// restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.h"
#include "imaging/decode.h"
#include "import/hashing.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/loopback_http.h"
#include "support/oriented_photo.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSqliteMagic = "SQLite format 3";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool have(const std::vector<std::string>& argv) { return platform::run_quietly_ok(argv); }

std::string output_of(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Capture;
  o.stderr_mode = platform::ChildOutput::Capture;
  const auto r = platform::run_process(argv, o);
  EXPECT_TRUE(r.success()) << argv[0] << ": " << r.stderr_text;
  return r.stdout_text;
}

// Width and height of the first image `pdfimages -list` finds in the PDF.
std::pair<int, int> first_pdf_image(const fs::path& pdf) {
  std::istringstream lines(output_of({"pdfimages", "-list", pdf.string()}));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // the header and its rule
  int page = 0, num = 0, w = 0, h = 0;
  std::string type;
  if (std::getline(lines, line)) std::istringstream(line) >> page >> num >> type >> w >> h;
  return {w, h};
}

// The logical screen of a GIF: bytes 6..9, little-endian.
std::pair<int, int> gif_screen(const fs::path& gif) {
  const std::string b = read_file(gif);
  if (b.size() < 10 || b.rfind("GIF89a", 0) != 0) return {0, 0};
  auto u16 = [&](std::size_t at) { return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8; };
  return {u16(6), u16(8)};
}

class SwappedInputsE2e : public ::testing::Test {
 protected:
  SwappedInputsE2e() {
    opts.home = home.path();
    database = home.path() / ".local/share/com.quorvale.glimmerdeck/glimmerdeck.db";
    opts.env = {{"GLIMMERDECK_TEST_SWAP_OPENED", database.string()},
                {"GLIMMERDECK_TEST_SWAP_OPENED_UNDER", media.path().string()}};
  }

  // A 64 × 32 JPEG stored sideways (EXIF orientation 6): it shows 32 × 64.
  // Each one's red box stands elsewhere, so no two share their bytes.
  fs::path sideways_photo(const std::string& name) {
    const fs::path p = media.path() / name;
    const std::uint32_t x = 4 * serial++;
    write_jpeg_with_orientation(p, grey_with_red_box(64, 32, x, 0, x + 8, 8), 6);
    return p;
  }

  // A library row for `file`, written straight into the running program's
  // database; `degrees` is the user's rotation.
  std::int64_t add_row(E2eApp& app, const fs::path& file, int degrees = 0) {
    db::Connection conn(app.db_path());
    db::prepare_connection(conn);
    const std::int64_t lib = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
    conn.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation, sha256, mime_type) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'image/jpeg')",
        "swap-" + file.filename().string(), lib, file.string(), file.filename().string(),
        static_cast<std::int64_t>(fs::file_size(file)), degrees, import::sha256_file(file));
    return conn.last_insert_rowid();
  }

  // Whether the swap hook replaced `file` by a link to the database: the
  // program reached it through the opener.
  bool swapped(const fs::path& file) const {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(file, ec)) && fs::read_symlink(file, ec) == database;
  }

  TempDir home, media, out;
  fs::path database;
  std::uint32_t serial = 0;
  E2eOptions opts;
};

TEST_F(SwappedInputsE2e, EveryReaderUsesTheDescriptorItCheckedAndNoWriteIsLost) {
  const bool have_ffmpeg = have({"ffmpeg", "-version"});
  const bool have_pdfimages = have({"pdfimages", "-v"});
  const bool have_phone = have({"/usr/bin/python3", "-c", "import cryptography.hazmat.primitives.ciphers.aead"});
  auto host = std::make_unique<E2eApp>(opts);
  host->call("sync_enable", {{"enabled", true}});
  const int port = host->call("create_share", {{"photoIds", json::array()}})["port"].get<int>();

  struct Case {
    std::string name;
    bool runs;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"share tile as it is", true,
       [&] {
         const fs::path photo = sideways_photo("tile.jpg");
         const std::string bytes = read_file(photo);
         const std::int64_t id = add_row(*host, photo);
         const std::string token = host->call("create_share", {{"photoIds", {id}}})["token"];
         const std::string target = fmt::format("/share/{}/p/{}", token, id);
         const HttpReply first = http_request(port, "GET", target);
         ASSERT_TRUE(swapped(photo));
         EXPECT_EQ(first.status, 200);
         EXPECT_EQ(first.header("Content-Type"), "image/jpeg");
         EXPECT_TRUE(first.body == bytes) << first.body.substr(0, 16);
         // The name now leads to the database: refused, answered as a missing file.
         const HttpReply again = http_request(port, "GET", target);
         EXPECT_EQ(again.status, 404);
         EXPECT_EQ(again.body, "file gone");
       }},
      {"share tile as a rendition", true,
       [&] {
         const fs::path photo = sideways_photo("turned.jpg");
         const std::int64_t id = add_row(*host, photo, 90);
         const std::string token = host->call("create_share", {{"photoIds", {id}}})["token"];
         const HttpReply tile = http_request(port, "GET", fmt::format("/share/{}/p/{}", token, id));
         ASSERT_TRUE(swapped(photo));
         ASSERT_EQ(tile.status, 200) << tile.body.substr(0, 80);
         EXPECT_EQ(tile.header("Content-Type"), "image/jpeg");
         const fs::path got = out.path() / "rendition.jpg";
         std::ofstream(got, std::ios::binary) << tile.body;
         // Upright by the EXIF turn read from the opened file, then the user's
         // quarter turn: as stored, 64 × 32.
         const imaging::Image img = imaging::decode_file(got);
         EXPECT_EQ(std::make_pair(img.width, img.height), std::make_pair(64u, 32u));
       }},
      {"phone file download", have_phone,
       [&] {
         const fs::path photo = sideways_photo("phone.jpg");
         const std::string sha = import::sha256_file(photo);
         add_row(*host, photo);
         const json offer = host->call("sync_create_pairing");
         platform::ProcessOptions o;
         o.stdout_mode = platform::ChildOutput::Capture;
         o.stderr_mode = platform::ChildOutput::Capture;
         o.timeout = std::chrono::seconds(120);
         const auto r = platform::run_process(
             {"/usr/bin/python3", std::string(GD_SOURCE_DIR) + "/tests/e2e/scripts/fetch_files.py",
              fmt::format("http://127.0.0.1:{}", port), offer["qr_payload"].get<std::string>(), sha, sha},
             o);
         ASSERT_TRUE(r.success()) << r.stdout_text << r.stderr_text;
         EXPECT_TRUE(swapped(photo));
         std::istringstream lines(r.stdout_text);
         std::vector<std::pair<int, std::string>> answers;  // status, body digest
         std::string s, digest, head;
         int status = 0;
         while (lines >> s >> status >> digest >> head) {
           EXPECT_NE(head.rfind("53514c69746520666f726d61742033", 0), 0u) << "the database was sent";
           answers.emplace_back(status, digest);
         }
         ASSERT_EQ(answers.size(), 2u) << r.stdout_text;
         EXPECT_EQ(answers[0], std::make_pair(200, sha));  // the photo's own bytes
         EXPECT_EQ(answers[1].first, 404);                   // then refused
       }},
      {"print", have_pdfimages,
       [&] {
         const fs::path photo = sideways_photo("print.jpg");
         const fs::path pdf = out.path() / "print.pdf";
         const json req = {{"kind", "single"}, {"photo_paths", {photo}}, {"size", "letter"}, {"border_mm", 0}};
         EXPECT_EQ(host->call("print_to_pdf", {{"req", req}, {"dst", pdf}}), pdf.string());
         EXPECT_TRUE(swapped(photo));
         // Decoded and turned from the file that was opened: a portrait.
         const auto [w, h] = first_pdf_image(pdf);
         EXPECT_GT(w, 0);
         EXPECT_GT(h, w);
       }},
      {"burst GIF", true,
       [&] {
         const fs::path photo = sideways_photo("burst.jpg");
         const fs::path gif = out.path() / "burst.gif";
         EXPECT_EQ(host->call("burst_to_gif", {{"photoPaths", {photo}}, {"dst", gif}, {"fps", 5}, {"maxDim", 32}}),
                   nullptr);
         EXPECT_TRUE(swapped(photo));
         EXPECT_EQ(gif_screen(gif), std::make_pair(16, 32));
       }},
      {"export of the original", true,
       [&] {
         const fs::path photo = sideways_photo("copy.jpg");
         const std::string bytes = read_file(photo);
         const std::int64_t id = add_row(*host, photo);
         const fs::path copy = out.path() / "copy.jpg";
         host->call("export_photo", {{"photoId", id}, {"destPath", copy}, {"applyEdits", false}});
         EXPECT_TRUE(swapped(photo));
         EXPECT_TRUE(read_file(copy) == bytes);
       }},
      {"export re-encoded", true,
       [&] {
         const fs::path photo = sideways_photo("encode.jpg");
         const std::int64_t id = add_row(*host, photo);
         const fs::path dest = out.path() / "encoded";
         const json spec = {{"format", "png"}};
         host->call("export_photos", {{"photoIds", {id}}, {"destDir", dest}, {"spec", spec}, {"asZip", false}});
         EXPECT_TRUE(swapped(photo));
         std::vector<fs::path> written;
         for (const auto& e : fs::directory_iterator(dest)) written.push_back(e.path());
         ASSERT_EQ(written.size(), 1u);
         // Decoded and turned by the EXIF read from the opened file.
         const imaging::Image img = imaging::decode_file(written[0]);
         EXPECT_EQ(std::make_pair(img.width, img.height), std::make_pair(32u, 64u));
       }},
      {"memory reel", have_ffmpeg,
       [&] {
         const fs::path a = sideways_photo("reel-a.jpg"), b = sideways_photo("reel-b.jpg");
         const fs::path reel = out.path() / "reel.mp4";
         const json o = {{"photo_paths", {a, b}}, {"output_path", reel}, {"theme", "action"}, {"max_dim", 64}};
         EXPECT_EQ(host->call("render_memory_reel", {{"opts", o}}, std::chrono::seconds(120)), reel.string());
         EXPECT_TRUE(swapped(a));
         EXPECT_TRUE(swapped(b));
         EXPECT_GT(fs::file_size(reel), 0u);
       }},
  };

  std::vector<std::string> acknowledged;
  bool skipped = false;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (!cases[i].runs) {
      skipped = true;
      continue;
    }
    const std::string before = fmt::format("t.before{}", i), after = fmt::format("t.after{}", i);
    host->call("settings_set", {{"key", before}, {"value", "b"}});
    acknowledged.push_back(before);
    try {
      cases[i].check();
    } catch (const CommandFailed& e) {
      ADD_FAILURE() << e.command << " failed: " << e.error;  // the next reader is tried all the same
    }
    host->call("settings_set", {{"key", after}, {"value", "a"}});
    acknowledged.push_back(after);
  }
  // Nothing written for the user holds the database's bytes.
  for (const auto& e : fs::recursive_directory_iterator(out.path()))
    if (e.is_regular_file()) EXPECT_NE(read_file(e.path()).find(kSqliteMagic), 0u) << e.path();
  EXPECT_EQ(host->close(), 0);

  E2eOptions plain = opts;
  plain.env.clear();
  E2eApp again(plain);
  for (const std::string& key : acknowledged) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(again.call("settings_get", {{"key", key}}).is_string());
  }
  if (skipped) GD_SKIP_UNLESS_CI() << "ffmpeg, pdfimages or python3-cryptography is missing: some readers were not tried";
}

}  // namespace
}  // namespace glimmerdeck::testkit
