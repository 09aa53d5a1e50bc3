// The folder export on generated images and a migrated library: row order,
// names, orientation and fit, formats, metadata stripping and the refusal
// of targets that are library originals.
#include <gtest/gtest.h>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <fstream>

#include "core/error.h"
#include "export/export.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "platform/process.h"
#include "support/library_db.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::exporting {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Red holds the column and green the row, each wrapping at 256, so column 399 has red 143. A
// decoded corner therefore tells which source corner it came from.
imaging::Image gradient(std::uint32_t w, std::uint32_t h) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = img.row(y) + x * 3;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 90;
    }
  return img;
}

// Returns the path it was given, so that a call can be nested directly in row_for().
fs::path jpeg(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  imaging::write_jpeg_file(p, gradient(w, h), 90);
  return p;
}

// Binary mode and unformatted iterators keep every byte, whitespace included. A file that cannot
// be opened reads as an empty string.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Edits the tags of an existing file in place. The pixels are not turned, so an orientation other
// than 1 leaves the reader to apply the turn. Model is set every time, which gives the stripping
// tests a tag that is not GPS.
void set_exif(const fs::path& p, int orientation, bool gps) {
  auto image = Exiv2::ImageFactory::open(p.string());
  // Existing metadata is loaded first, because writeMetadata() stores what the image object holds
  // at that point.
  image->readMetadata();
  auto& ed = image->exifData();
  ed["Exif.Image.Orientation"] = static_cast<std::uint16_t>(orientation);
  ed["Exif.Image.Model"] = "Cam";
  if (gps) {
    ed["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    Exiv2::URationalValue lat;
    // Latitude is three rationals for degrees, minutes and seconds, here 48° 51' 0".
    lat.read("48/1 51/1 0/1");
    ed.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &lat);
  }
  image->writeMetadata();
}

// Returns the tags by value, since the image object that owns them is gone once the function ends.
Exiv2::ExifData exif_of(const fs::path& p) {
  auto image = Exiv2::ImageFactory::open(p.string());
  image->readMetadata();
  return image->exifData();
}

// Builds a row without a database. Fields other than path, filename and rotation keep their
// defaults, so the export has just these to go by.
ExportRow row_for(const fs::path& p, std::int32_t rotation = 0) {
  ExportRow r;
  r.path = p.string();
  r.filename = p.filename().string();
  r.rotation = rotation;
  return r;
}

// Has no library_files callback set. Tests pass it when no other library photo should influence
// the outcome.
const file_safety::ProtectedFiles kNoLibrary{};

// Returns the kind of the AppError that f throws; exceptions of other types pass through. If
// nothing is thrown, the test is marked failed and NotFound is returned, a kind no caller here
// expects.
AppError::Kind failure_kind(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no failure";
  return AppError::Kind::NotFound;
}

// The same p is reused for all three photos, so values set for b.jpg, such as deleted, carry over
// to c.mov.
TEST(ExportRows, AscendingIdsCollapsedWithCameraFallback) {
  testkit::LibraryDb lib;
  testkit::LibraryPhoto p;
  p.filename = "a.jpg";
  const auto a = lib.add_photo(p);
  p.filename = "b.jpg";
  p.deleted = true;
  p.captured_at = "2024-05-17T09:30:00";
  const auto b = lib.add_photo(p);
  p.filename = "c.mov";
  p.is_video = true;
  const auto c = lib.add_photo(p);
  lib.add_exif(a, "Make", std::nullopt);
  lib.add_exif(b, "Make", "Model");
  // Five ids give three rows: the repeated a counts once, the unknown 999 is dropped, and the
  // deleted photos are still returned.
  const auto rows = read_export_rows(lib.conn(), {c, a, 999, b, a});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].filename, "a.jpg");
  // Only a make is stored for a.jpg, so that is the camera. The model wins where both exist, and
  // c.mov, with neither, gets an empty string.
  EXPECT_EQ(rows[0].camera, "Make");
  EXPECT_FALSE(rows[0].captured_at);
  EXPECT_EQ(rows[1].filename, "b.jpg");
  EXPECT_EQ(rows[1].camera, "Model");
  EXPECT_EQ(rows[1].captured_at, "2024-05-17T09:30:00");
  EXPECT_EQ(rows[2].filename, "c.mov");
  EXPECT_EQ(rows[2].camera, "");
  EXPECT_TRUE(read_export_rows(lib.conn(), {}).empty());
}

TEST(ExportFit, Sizes) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // The long edge sets the scale: 1920 / 4000 = 0.48, and 3000 × 0.48 = 1440.
  EXPECT_EQ(fit_size(4000, 3000, 1920), P(1920, 1440));
  // An image whose long edge already equals the limit yields no size, as does a missing limit
  // below.
  EXPECT_FALSE(fit_size(1920, 1080, 1920));
  EXPECT_EQ(fit_size(4000, 3000, 0), P(1, 1));
  // The short edge would come to 10 / 30, about 0.33, and is held at 1 so that no side becomes
  // zero.
  EXPECT_EQ(fit_size(3000, 10, 100), P(100, 1));
  EXPECT_FALSE(fit_size(4000, 3000, std::nullopt));
}

TEST(ExportToDir, OrientationThenFitThenUniqueNames) {
  TempDir src, out;
  fs::create_directories(src.path() / "x");
  const auto turned = jpeg(src.path() / "IMG_0001.jpg", 400, 300);
  set_exif(turned, 6, false);
  // The two sources differ only in the case of their extension. Both become IMG_0001.jpg on
  // export, so the second has to take the suffix _2.
  const auto plain = jpeg(src.path() / "x" / "IMG_0001.JPG", 400, 300);
  ExportSpec spec;
  spec.max_dim = 200;
  const auto written =
      export_photos_to_dir({row_for(turned), row_for(plain, 90)}, out.path() / "new", spec, kNoLibrary);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], out.path() / "new" / "IMG_0001.jpg");
  EXPECT_EQ(written[1], out.path() / "new" / "IMG_0001_2.jpg");
  for (const auto& f : written) {
    const auto img = imaging::decode_file(f);
    // One photo is turned by its EXIF tag and the other by the row's rotation of 90. Either way
    // 400 × 300 becomes 300 × 400, which a limit of 200 halves to 150 × 200.
    EXPECT_EQ(img.width, 150u) << f;
    EXPECT_EQ(img.height, 200u) << f;
    EXPECT_TRUE(exif_of(f).empty()) << "re-encoded output carries no metadata";
  }
  // Orientation 6 turns clockwise: the source's top-left (dark red channel
  // 0) lands top right.
  const auto img = imaging::decode_file(written[0]);
  // The margin of 30 allows for JPEG loss and scaling. Without a turn, or with one the other way,
  // this corner would come from source column 399, where red is about 143.
  EXPECT_LT(img.row(0)[(img.width - 1) * 3 + 0], 30);
  EXPECT_LT(img.row(0)[(img.width - 1) * 3 + 1], 30);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out.path() / "new")) ++entries;
  EXPECT_EQ(entries, 2) << "no temporary file is left behind";
}

TEST(ExportToDir, FormatsAndWatermark) {
  TempDir src, out;
  const auto f = jpeg(src.path() / "p.jpg", 120, 90);
  ExportSpec spec;
  // Upper case is deliberate: the format is matched whatever its case, and the output extension is
  // still lower case.
  spec.format = "PNG";
  spec.watermark = print::WatermarkSpec{};
  auto written = export_photos_to_dir({row_for(f)}, out.path(), spec, kNoLibrary);
  EXPECT_EQ(written[0].filename(), "p.png");
  EXPECT_EQ(imaging::decode_file(written[0]).channels, 4);
  spec.format = "webp";
  spec.watermark.reset();
  written = export_photos_to_dir({row_for(f)}, out.path(), spec, kNoLibrary);
  EXPECT_EQ(written[0].filename(), "p.webp");
  EXPECT_EQ(imaging::decode_file(written[0]).width, 120u);
  // A format name outside the ones handled is not an error here; the output is named as a JPEG.
  spec.format = "tiff";
  written = export_photos_to_dir({row_for(f)}, out.path(), spec, kNoLibrary);
  EXPECT_EQ(written[0].filename(), "p.jpg");
  // A file the decoder cannot read ends the export with Image.
  std::ofstream(src.path() / "broken.jpg") << "not an image";
  EXPECT_EQ(failure_kind([&] { export_photos_to_dir({row_for(src.path() / "broken.jpg")}, out.path(), spec, kNoLibrary); }),
            AppError::Kind::Image);
}

// What exiftool finds of EXIF in a file: its EXIF group lines and any
// warning about a malformed block.
std::string exiftool_exif(const fs::path& file) {
  // Both streams are captured: standard output is the result, and standard error goes into the
  // failure message. An empty result means neither an EXIF tag nor a warning was printed.
  platform::ProcessOptions capture;
  capture.stdout_mode = platform::ChildOutput::Capture;
  capture.stderr_mode = platform::ChildOutput::Capture;
  const auto r = platform::run_process({"exiftool", "-a", "-G0", "-EXIF:all", "-Warning", file.string()}, capture);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// A WebP export keeps no metadata, as JPEG and PNG keep none: exiftool reads
// no EXIF from it, whether re-encoded or copied with stripping.
TEST(ExportToDir, WebpExportsCarryNoExif) {
  if (!platform::run_quietly_ok({"exiftool", "-ver"})) {
    GD_SKIP_UNLESS_CI() << "exiftool is not installed";
  }
  TempDir src, out;
  const auto f = jpeg(src.path() / "w.jpg", 64, 48);
  // Gives the source a model and a GPS position, so there is metadata that could leak into the
  // WebP.
  set_exif(f, 1, true);
  ExportSpec spec;
  spec.format = "webp";
  spec.strip_exif = true;
  const auto written = export_photos_to_dir({row_for(f)}, out.path(), spec, kNoLibrary);
  EXPECT_EQ(exiftool_exif(written[0]), "");
  EXPECT_EQ(imaging::decode_file(written[0]).width, 64u);
  // An original WebP copied with its EXIF removed.
  imaging::write_image_file(src.path() / "o.webp", gradient(32, 16));
  set_exif(src.path() / "o.webp", 1, false);
  // Shows that exiftool does see EXIF in this WebP before the export. Otherwise the empty result
  // afterwards would prove nothing.
  ASSERT_NE(exiftool_exif(src.path() / "o.webp"), "");
  spec.format = "original";
  const auto copied = export_photos_to_dir({row_for(src.path() / "o.webp")}, out.path() / "o", spec, kNoLibrary);
  EXPECT_EQ(exiftool_exif(copied[0]), "");
}

TEST(ExportToDir, AFailureMidwayLeavesWhatAOneByOneExportLeaves) {
  TempDir src, out;
  std::vector<ExportRow> rows;
  for (int i = 0; i < 12; ++i) rows.push_back(row_for(jpeg(src.path() / ("r" + std::to_string(i) + ".jpg"), 40, 30)));
  std::ofstream(src.path() / "bad.jpg") << "not a jpeg";
  // The order is now r0 to r4, the unreadable file, then r5 to r11, so good rows stand on both
  // sides of the failure.
  rows.insert(rows.begin() + 5, row_for(src.path() / "bad.jpg"));
  ExportSpec spec;
  spec.max_dim = 20;
  EXPECT_EQ(failure_kind([&] { export_photos_to_dir(rows, out.path(), spec, kNoLibrary); }), AppError::Kind::Image);
  // The five rows before the failing one are in place; nothing else is,
  // temporary files included.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r0.jpg", "r1.jpg", "r2.jpg", "r3.jpg", "r4.jpg"}));
  // Without the bad row every output arrives, in row order.
  rows.erase(rows.begin() + 5);
  // Writes to a new subfolder, so the five files left by the failed run cannot cause suffixed
  // names.
  const auto written = export_photos_to_dir(rows, out.path() / "all", spec, kNoLibrary);
  ASSERT_EQ(written.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(written[i].filename(), "r" + std::to_string(i) + ".jpg");
    EXPECT_EQ(imaging::read_image_header(written[i]).width, 20u);
  }
}

// A re-encoding export passes a video through as itself instead of failing
// the batch, and a photo that cannot be rendered is named in the error.
TEST(ExportToDir, VideosGoAsThemselvesAndAFailureNamesItsPhoto) {
  TempDir src, out;
  const fs::path clip = src.path() / "clip.MP4";
  // The clip is plain text that no decoder could read, so the export succeeds only if it never
  // tries to decode it. The row carries no video flag, which leaves the path and filename to
  // identify it.
  std::ofstream(clip) << "the video's own bytes";
  const std::vector<ExportRow> rows = {row_for(jpeg(src.path() / "a.jpg", 40, 30)), row_for(clip),
                                       row_for(jpeg(src.path() / "b.jpg", 40, 30))};
  ExportSpec spec;
  spec.max_dim = 20;
  spec.format = "png";
  // Stripping is on as well, yet the clip must still come out byte for byte the same.
  spec.strip_gps = true;
  const auto written = export_photos_to_dir(rows, out.path(), spec, kNoLibrary);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].filename(), "a.png");
  EXPECT_EQ(written[1].filename(), "clip.MP4");
  EXPECT_EQ(written[2].filename(), "b.png");
  EXPECT_EQ(bytes_of(written[1]), "the video's own bytes");

  std::ofstream(src.path() / "bad.jpg") << "not a jpeg";
  // Catches the error directly instead of using failure_kind(), because the message must be
  // checked along with the kind.
  try {
    export_photos_to_dir({rows[0], row_for(src.path() / "bad.jpg")}, out.path() / "again", spec, kNoLibrary);
    ADD_FAILURE() << "no failure";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Image);
    EXPECT_NE(e.text().find((src.path() / "bad.jpg").string()), std::string::npos) << e.text();
  }
}

TEST(ExportToDir, OriginalCopiesHonourStripping) {
  TempDir src, out;
  const auto f = jpeg(src.path() / "g.jpg", 64, 48);
  set_exif(f, 1, true);
  const std::string before = bytes_of(f);
  ExportSpec spec;
  spec.format = "original";
  auto written = export_photos_to_dir({row_for(f)}, out.path(), spec, kNoLibrary);
  // With no stripping requested, an original export is an exact copy, metadata included.
  EXPECT_EQ(bytes_of(written[0]), before);

  // Stripping GPS alone has to be selective: the latitude goes while the camera model stays.
  spec.strip_gps = true;
  written = export_photos_to_dir({row_for(f)}, out.path() / "gps", spec, kNoLibrary);
  auto ed = exif_of(written[0]);
  EXPECT_EQ(ed.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")), ed.end());
  EXPECT_NE(ed.findKey(Exiv2::ExifKey("Exif.Image.Model")), ed.end());

  // strip_gps is still set here, so this also covers both options together; the result has no EXIF
  // at all.
  spec.strip_exif = true;
  written = export_photos_to_dir({row_for(f)}, out.path() / "all", spec, kNoLibrary);
  EXPECT_TRUE(exif_of(written[0]).empty());
  EXPECT_EQ(bytes_of(f), before) << "the original is never changed";

  // Both strip options are still on, and the request is refused for this HEIC as Invalid. The
  // output folder must not even have been created.
  std::ofstream(src.path() / "h.HEIC") << "heic bytes";
  EXPECT_EQ(failure_kind([&] {
              export_photos_to_dir({row_for(src.path() / "h.HEIC")}, out.path() / "heic", spec, kNoLibrary);
            }),
            AppError::Kind::Invalid);
  EXPECT_FALSE(fs::exists(out.path() / "heic")) << "refused before anything is written";
}

TEST(ExportToDir, TargetsThatAreOriginalsAreRefused) {
  TempDir src;
  const auto a = jpeg(src.path() / "IMG_1.jpg", 32, 32);
  // Shares its stem with the JPEG, so exporting it as JPEG aims at IMG_1.jpg, the file that a
  // already occupies.
  std::ofstream(src.path() / "IMG_1.HEIC") << "heic";
  const std::string before = bytes_of(a);
  ExportSpec spec;
  // The folder's own photo as its own target.
  EXPECT_EQ(failure_kind([&] { export_photos_to_dir({row_for(a)}, src.path(), spec, kNoLibrary); }),
            AppError::Kind::Invalid);
  // Another library photo's file as the target of a HEIC exported as JPEG.
  file_safety::ProtectedFiles library;
  // The callback refers to a by reference, so a has to outlive every export that receives this
  // library.
  library.library_files = [&] { return std::vector<std::string>{a.string()}; };
  EXPECT_EQ(failure_kind([&] {
              export_photos_to_dir({row_for(src.path() / "IMG_1.HEIC")}, src.path(), spec, library);
            }),
            AppError::Kind::Invalid);
  // Through a link.
  TempDir out;
  // The target path in out is not in the library's list. Only following the link shows that
  // writing there would replace a.
  fs::create_symlink(a, out.path() / "IMG_1.jpg");
  EXPECT_EQ(failure_kind([&] { export_photos_to_dir({row_for(src.path() / "IMG_1.HEIC")}, out.path(), spec, library); }),
            AppError::Kind::Invalid);
  EXPECT_EQ(bytes_of(a), before);
  // A pattern that leaves the folder is refused.
  spec.rename_pattern = "../{name}";
  // Uses the empty library, so the refusal comes from the path leaving the folder and not from a
  // match with a listed photo.
  EXPECT_EQ(failure_kind([&] { export_photos_to_dir({row_for(a)}, out.path(), spec, kNoLibrary); }),
            AppError::Kind::Invalid);
}

}  // namespace
}  // namespace glimmerdeck::exporting
