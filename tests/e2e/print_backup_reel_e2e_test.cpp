// Print, backup and restore, burst GIFs and memory reels through the stdio
// host, with Debian's real ffmpeg, poppler and sqlite3 as outside readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "imaging/encode.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck {
namespace {

namespace fs = std::filesystem;
using testkit::E2eApp;

// A failed run is recorded with a non-fatal EXPECT, so the captured text is still returned and the
// caller's own check on it runs too.
std::string output_of(const std::vector<std::string>& argv) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::ChildOutput::Capture;
  auto r = platform::run_process(argv, o);
  EXPECT_TRUE(r.success()) << argv[0];
  return r.stdout_text;
}

// With noprint_wrappers ffprobe prints bare key=value lines, one per field, so callers can match
// neighbouring lines such as width and height as one string. The "file:" prefix keeps a colon in
// the path from being read as a protocol name.
std::string probe(const fs::path& file, const std::string& entries) {
  return output_of({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "default=noprint_wrappers=1",
                    "file:" + file.string()});
}

// Writes n plain grey 64x48 JPEGs into dir and returns their paths in order. The grey level is 40
// * i, so three photos get 0, 40 and 80; from i = 7 the cast would wrap (280 becomes 24).
std::vector<std::string> photos_in(const fs::path& dir, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    imaging::Image img{64, 48, 3, std::vector<std::uint8_t>(64 * 48 * 3, static_cast<std::uint8_t>(40 * i))};
    out.push_back((dir / ("p" + std::to_string(i) + ".jpg")).string());
    imaging::write_jpeg_file(out.back(), img, 90);
  }
  return out;
}

// Looks only at the direct entries of dir; rfind with position 0 makes this a prefix test, so
// whatever follows the prefix in the name does not matter.
bool has_work_folder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".reel_tmp_", 0) == 0) return true;
  return false;
}

TEST(ReelE2e, RealFfmpegRendersTheReelWithAndWithoutMusic) {
  testkit::TempDir dir;
  const auto photos = photos_in(dir.path(), 2);
  const fs::path music = dir.path() / "music.m4a";
  // The tone lasts ten seconds, far longer than the reel, so the duration check below would fail
  // if the music set the length of the video.
  ASSERT_TRUE(platform::run_process({"ffmpeg", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=10", "-c:a", "aac", music.string()})
                  .success());
  E2eApp app;
  const fs::path reel = dir.path() / "reel.mp4";
  nlohmann::json opts = {{"photo_paths", photos}, {"output_path", reel}, {"theme", "action"},
                         {"music_path", music},   {"title", "T"},       {"max_dim", 320}};
  EXPECT_EQ(app.call("render_memory_reel", {{"opts", opts}}, std::chrono::seconds(120)), reel.string());
  const std::string video = probe(reel, "stream=codec_type,width,height");
  // A max_dim of 320 bounds the longer side, and 320 * 9 / 16 gives the height of 180, although
  // the photos themselves are 4:3.
  EXPECT_NE(video.find("width=320\nheight=180"), std::string::npos) << video;
  EXPECT_NE(video.find("codec_type=audio"), std::string::npos) << video;
  // ffprobe answers "duration=" and then the number; substr(9) drops those nine characters and
  // stod stops at the newline.
  const double seconds = std::stod(probe(reel, "format=duration").substr(9));
  EXPECT_NEAR(seconds, 2.4, 0.5);
  // The work folder would sit beside the output, so the render has to remove it before it replies.
  EXPECT_FALSE(has_work_folder(dir.path()));

  opts.erase("music_path");
  opts["max_dim"] = 1001;  // odd sides become even
  // The output path is the one used before, so this render must replace an existing file; the
  // missing audio stream below shows that the first reel is gone.
  EXPECT_EQ(app.call("render_memory_reel", {{"opts", opts}}, std::chrono::seconds(120)), reel.string());
  const std::string silent = probe(reel, "stream=codec_type,width,height");
  // At a width of 1000 a 16:9 frame would be 562.5 high, and 562 is the even height just below
  // that.
  EXPECT_NE(silent.find("width=1000\nheight=562"), std::string::npos) << silent;
  EXPECT_EQ(silent.find("codec_type=audio"), std::string::npos) << silent;
  // Options may also arrive as an array matched by position; three elements are too few, and the
  // error names the count that is needed.
  EXPECT_NE(app.call_err("render_memory_reel", {{"opts", nlohmann::json::array({photos, reel, "x"})}})
                .find("struct ReelOptions with 7 elements"),
            std::string::npos);
}

TEST(PrintGifE2e, PdfAndGifThroughTheHost) {
  testkit::TempDir dir;
  const auto photos = photos_in(dir.path(), 3);
  E2eApp app;
  const fs::path pdf = dir.path() / "book.pdf";
  const nlohmann::json req = {{"kind", "book"}, {"photo_paths", photos}, {"size", "letter"},
                              {"title", "Summer"}, {"border_mm", 8},       {"watermark", "ignored"}};
  EXPECT_EQ(app.call("print_to_pdf", {{"req", req}, {"dst", pdf}}), pdf.string());
  const std::string info = output_of({"pdfinfo", pdf.string()});
  // One page for each of the three photos. The newline in the pattern keeps a count such as 30
  // from matching, and \s+ takes up the column padding of pdfinfo.
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(Pages:\s+3\n)"))) << info;
  // Letter paper is 8.5 by 11 inches, which at 72 points to the inch is 612 by 792.
  EXPECT_NE(info.find("612 x 792 pts"), std::string::npos) << info;
  EXPECT_NE(app.call_err("print_to_pdf", {{"req", nlohmann::json::array({"book", photos})}, {"dst", pdf}})
                .find("struct PrintRequest with 8 elements"),
            std::string::npos);
  // A copy of the accepted request, so the fractional year is the only thing that can cause the
  // refusal.
  nlohmann::json fractional = req;
  fractional["year"] = 2025.5;
  EXPECT_NE(app.call_err("print_to_pdf", {{"req", fractional}, {"dst", pdf}}).find("invalid"), std::string::npos);

  const fs::path gif = dir.path() / "burst.gif";
  EXPECT_EQ(app.call("burst_to_gif", {{"photoPaths", photos}, {"dst", gif}, {"fps", 8}, {"maxDim", 32}}), nullptr);
  std::ifstream in(gif, std::ios::binary);
  // The buffer starts as six NUL bytes, so a missing or short file fails the comparison.
  std::string head(6, '\0');
  in.read(head.data(), 6);
  EXPECT_EQ(head, "GIF89a");
  EXPECT_NE(app.call_err("burst_to_gif", {{"photoPaths", photos}, {"dst", gif}, {"fps", 1.5}, {"maxDim", 32}})
                .find("invalid args `fps`"),
            std::string::npos);
  // An empty list is a well-formed argument, so it passes the argument check and is refused later
  // by the command, hence the different wording from the fps case.
  EXPECT_EQ(app.call_err("burst_to_gif", {{"photoPaths", nlohmann::json::array()}, {"dst", gif}, {"fps", 8}, {"maxDim", 32}}),
            "Invalid input: No frames provided");
}

TEST(BackupE2e, ExportAndRestoreThroughTheHost) {
  testkit::TempDir dir;
  E2eApp app;
  const fs::path zip = dir.path() / "backup.zip";
  EXPECT_EQ(app.call_err("backup_export_library", {{"libraryId", 999}, {"destZip", zip}}),
            "Other: library 999 not found: Query returned no rows");
  // A refused export must not leave an archive behind at the destination.
  EXPECT_FALSE(fs::exists(zip));
  const auto libs = app.call("list_libraries");
  ASSERT_FALSE(libs.empty());
  const auto id = libs[0]["id"];
  const auto r = app.call_ordered("backup_export_library", {{"libraryId", id}, {"destZip", zip}});
  EXPECT_EQ(r.begin().key(), "path");
  EXPECT_EQ(r["path"], zip.string());
  // The reported size must be that of the finished archive, so it is compared with the file on
  // disk.
  EXPECT_EQ(r["size_bytes"], fs::file_size(zip));
  // python3's zipfile as an outside reader of the member order.
  EXPECT_EQ(output_of({"python3", "-c",
                       "import sys, zipfile; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))", zip.string()}),
            "manifest.json db/glimmerdeck.db README.txt\n");

  // This library is created after the export, so the backup does not hold it; the restore must
  // take the list back to its earlier size.
  app.call("create_library", {{"name", "Later"}, {"rootPath", dir.path()}});
  const auto report = app.call_ordered("backup_import_library", {{"backupZip", zip}, {"originalsRoot", dir.path()}});
  // The whole text is compared, key order included, which is why the ordered call is used. The
  // library has no photos, so each count is zero and the sample is empty.
  EXPECT_EQ(report.dump(), R"({"photos_in_manifest":0,"originals_found":0,"originals_missing":0,"missing_sample":[]})");
  EXPECT_EQ(app.call("list_libraries").size(), libs.size());
  // Only the start of the message is fixed; the reason after it is left open.
  EXPECT_EQ(app.call_err("backup_import_library", {{"backupZip", dir.path() / "none.zip"}, {"originalsRoot", dir.path()}})
                .rfind("Other: open backup: ", 0),
            0u);
}

}  // namespace
}  // namespace glimmerdeck
