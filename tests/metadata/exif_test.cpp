// EXIF facts: the field rules over hand-built blocks, the file readers, and
// a corpus of malformed blocks that must never crash or hang.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <random>

#include "core/error.h"
#include "metadata/exif.h"
#include "metadata/exif_fixture.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::metadata {
namespace {

using namespace testfx;

// An empty vector is passed on as size 0, possibly with a null pointer; the corpus of truncated
// blocks begins with that case.
ExifBlockFacts parse(const Bytes& b) { return parse_exif_block(b.data(), b.size()); }

// Comparing the whole text pins the key order, null for absent fields, and the number forms: the
// whole focal length is written 50.0 while the ISO value stays an integer.
TEST(ExifBlock, ReferenceCameraRecordAndJsonText) {
  const auto f = parse(canon_tiff());
  EXPECT_EQ(exif_info_json_text(f.exif),
            R"({"camera_make":"Canon","camera_model":"Canon EOS 5D","lens":null,"iso":400,"aperture":2.8,)"
            R"("shutter":"1/200","focal_length":50.0,"flash":null,"gps_lat":null,"gps_lng":null,"gps_alt":null})");
  EXPECT_EQ(f.date_text, "2021-03-04T10:11:12");
  // The block has no orientation tag, so this is the default.
  EXPECT_EQ(f.orientation, 1);
}

// Times below one second are written as 1 over the reciprocal, whatever fraction was stored:
// 10/1250 is 0.008 and gives "1/125", while 3/10 gives "1/3.3333333333333335". From one second up
// the plain decimal is used, so 3/2 is "1.5". Zero has no reciprocal and stays "0/1".
TEST(ExifBlock, ShutterTexts) {
  const std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::string>> cases = {
      {{1, 125}, "1/125"}, {{10, 1250}, "1/125"}, {{3, 10}, "1/3.3333333333333335"},
      {{2, 1}, "2"},       {{3, 2}, "1.5"},       {{0, 1}, "0/1"},
      {{30, 1}, "30"},
  };
  for (const auto& [r, want] : cases) {
    const auto f = parse(build_tiff({ascii(0x010F, "X")}, {rationals(0x829A, {r})}));
    EXPECT_EQ(f.exif.shutter, want) << r.first << "/" << r.second;
  }
}

TEST(ExifBlock, GpsSignsAndCompleteness) {
  // 35 degrees, 39 minutes and 40.28 seconds, the last stored as 4028/100.
  const auto lat = rationals(2, {{35, 1}, {39, 1}, {4028, 100}});
  const auto lng = rationals(4, {{139, 1}, {30, 1}, {0, 1}});
  // 35 + 0.65 + 0.01118... gives about 35.66119.
  const double want = 35.0 + 39.0 / 60.0 + 40.28 / 3600.0;
  auto south = parse(build_tiff({ascii(0x010F, "X")}, {}, {ascii(1, "S"), lat, ascii(3, "W"), lng}));
  // An ASSERT, because the next lines dereference both values.
  ASSERT_TRUE(south.exif.gps_lat && south.exif.gps_lng);
  EXPECT_DOUBLE_EQ(*south.exif.gps_lat, -want);
  // 139 degrees and 30 minutes are 139.5, negative for west.
  EXPECT_DOUBLE_EQ(*south.exif.gps_lng, -(139.5));
  auto north = parse(build_tiff({ascii(0x010F, "X")}, {}, {ascii(1, "N"), lat, ascii(3, "E"), lng}));
  EXPECT_DOUBLE_EQ(*north.exif.gps_lat, want);
  // The longitude lacks its reference, tag 3. The latitude is complete, yet it is dropped as well:
  // a position is kept as a pair or not at all.
  auto no_ref = parse(build_tiff({ascii(0x010F, "X")}, {}, {ascii(1, "N"), lat, lng}));
  EXPECT_FALSE(no_ref.exif.gps_lat);
  EXPECT_FALSE(no_ref.exif.gps_lng);
  // Below sea level (reference 1) is negative; above stays positive.
  auto below = parse(build_tiff({ascii(0x010F, "X")}, {}, {byte1(5, 1), rationals(6, {{125, 10}})}));
  // 125/10 metres with the sign applied. The altitude needs no latitude or longitude beside it.
  EXPECT_EQ(below.exif.gps_alt, -12.5);
  auto above = parse(build_tiff({ascii(0x010F, "X")}, {}, {byte1(5, 0), rationals(6, {{125, 10}})}));
  EXPECT_EQ(above.exif.gps_alt, 12.5);
}

// Limits are checked on the sum of degrees, minutes and seconds: 90 and 180 themselves pass, 90
// degrees and 1 second does not. 179 degrees, 60 minutes and 0.1 seconds also fails, though its
// degrees alone are in range. One bad coordinate removes the good one beside it.
TEST(ExifBlock, ImpossiblePositionsAreAbsent) {
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> lat, lng;
    const char* lat_ref;
    const char* lng_ref;
    std::optional<double> want_lat, want_lng;
  };
  // A list with a single rational holds degrees alone, the missing parts counting as zero. The
  // damaged latitude 86378/100 is 863.78 degrees. Zero for both is a real position and must not be
  // taken for an absent one.
  const Case cases[] = {
      {{{90, 1}, {0, 1}, {0, 1}}, {{180, 1}, {0, 1}, {0, 1}}, "S", "W", -90.0, -180.0},  // the edges are places
      {{{0, 1}}, {{0, 1}}, "N", "E", 0.0, 0.0},
      {{{86378, 100}}, {{10, 1}}, "N", "E", std::nullopt, std::nullopt},          // damaged latitude
      {{{10, 1}}, {{2130706434u, 1}}, "N", "E", std::nullopt, std::nullopt},  // damaged longitude
      {{{90, 1}, {0, 1}, {1, 1}}, {{10, 1}}, "S", "E", std::nullopt, std::nullopt},  // a second past the pole
      {{{10, 1}}, {{179, 1}, {60, 1}, {1, 10}}, "N", "W", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = parse(build_tiff({ascii(0x010F, "X")}, {},
                              {ascii(1, c.lat_ref), rationals(2, c.lat), ascii(3, c.lng_ref), rationals(4, c.lng)}));
    // The message is the first latitude numerator, enough to find the row that failed.
    EXPECT_EQ(f.exif.gps_lat, c.want_lat) << c.lat[0].first;
    EXPECT_EQ(f.exif.gps_lng, c.want_lng) << c.lng[0].first;
  }
}

TEST(ExifBlock, MalformedFieldsStayAbsentAlone) {
  // Quotes and the blanks on either side of them are trimmed from texts, but blanks within the
  // model name would stay.
  auto f = parse(build_tiff({ascii(0x010F, "\"  Nikon  \""), ascii(0x0110, " D7 ")},
                            {shorts(0x8827, {100, 200}), rationals(0x829D, {{28, 0}}),
                             rationals(0x920A, {{35, 1}, {70, 1}}), shorts(0x9209, {16})}));
  EXPECT_EQ(f.exif.camera_make, "Nikon");
  EXPECT_EQ(f.exif.camera_model, "D7");
  EXPECT_FALSE(f.exif.iso);           // several values
  EXPECT_FALSE(f.exif.aperture);      // zero denominator
  EXPECT_FALSE(f.exif.focal_length);  // several values
  // The flash value sits in the same IFD as the three rejected fields and still comes through.
  EXPECT_EQ(f.exif.flash, 16u);
}

TEST(ExifBlock, OrientationClamps) {
  // Out-of-range values move to the nearer end of 1 to 8: 0 becomes 1, while 9 and 300 become 8
  // and do not fall back to 1.
  for (auto [stored, want] : std::vector<std::pair<std::uint16_t, int>>{{0, 1}, {6, 6}, {8, 8}, {9, 8}, {300, 8}}) {
    EXPECT_EQ(parse(build_tiff({shorts(0x0112, {stored})})).orientation, want) << stored;
  }
}

TEST(ExifBlock, DateTagOrderAndUnknownDates) {
  // Builds a block from the given tags plus a camera make and returns just its date. The lists are
  // taken by value, so adding the make does not touch the caller's.
  auto with = [](std::vector<TiffTag> exif, std::vector<TiffTag> ifd0 = {}) {
    ifd0.push_back(ascii(0x010F, "X"));
    return parse(build_tiff(ifd0, exif)).date_text;
  };
  // Tag 0x9003 is asked first. The cases below fall through from it to 0x9004 in the same IFD and
  // to 0x0132 in IFD0.
  EXPECT_EQ(with({ascii(0x9003, "2021:03:04 10:11:12")}), "2021-03-04T10:11:12");
  // No space: the tag yields nothing and the next one is tried.
  EXPECT_EQ(with({ascii(0x9003, "2021:03:04"), ascii(0x9004, "2020:01:02 03:04:05")}), "2020-01-02T03:04:05");
  // All zeros or blanks mean "unknown", not a date.
  EXPECT_EQ(with({ascii(0x9003, "0000:00:00 00:00:00")}, {ascii(0x0132, "2019:05:06 07:08:09")}),
            "2019-05-06T07:08:09");
  // The colons and the middle space are where a date has them, so it is the lack of digits that
  // rules this text out.
  EXPECT_EQ(with({ascii(0x9003, "    :  :     :  :  ")}), std::nullopt);
  EXPECT_EQ(with({}), std::nullopt);
}

TEST(ExifText, NumberAndDecimalRules) {
  // Quotes and leading blanks are skipped and a trailing word is ignored, so "  7/2 extra" is 3.5.
  // A list of two values, a zero denominator or a numerator that is not a number gives nothing.
  const std::vector<std::pair<std::string, std::optional<double>>> numbers = {
      {"28/10", 2.8}, {"50", 50.0},          {"\"4.5\"", 4.5},      {"1/0", std::nullopt},
      {"35/1, 70/1", std::nullopt},          {"abc", std::nullopt}, {"", std::nullopt},
      {"  7/2 extra", 3.5},                  {"x/2", std::nullopt},
  };
  for (const auto& [text, want] : numbers) EXPECT_EQ(parse_exif_number(text), want) << text;
  // Whole numbers get no ".0", fractions keep enough digits to read back as the same double, and
  // large values are written out without an exponent.
  EXPECT_EQ(decimal_text(125), "125");
  EXPECT_EQ(decimal_text(1.5), "1.5");
  EXPECT_EQ(decimal_text(10.0 / 3.0), "3.3333333333333335");
  EXPECT_EQ(decimal_text(1e21), "1000000000000000000000");
  // Fractional seconds are carried over into the ISO text.
  EXPECT_EQ(exif_date_text("\"2021:03:04 10:11:12.5\""), "2021-03-04T10:11:12.5");
}

// Blocks that lie about their own structure: loops, huge counts, offsets
// past the end, truncation at every length, and random byte damage.
TEST(ExifBlock, HostileBlocksNeverCrash) {
  // The undamaged block is 180 bytes: 8 of header, 42 and 66 for the two IFDs and 64 of data. The
  // damaged copies below start from it.
  const Bytes good = canon_tiff();
  std::vector<Bytes> corpus;
  // Prefixes of 0, 3, 6 and so on up to 177 bytes, cutting through header, directories and data.
  for (std::size_t n = 0; n < good.size(); n += 3) corpus.emplace_back(good.begin(), good.begin() + n);
  Bytes loop = good;
  {
    // IFD0 starts at offset 8 (little-endian): its entry count, the entries,
    // then the next-IFD pointer, which is pointed back at IFD0.
    const std::size_t entries = good[8] | (good[9] << 8);
    // With the three entries of canon_tiff this is 8 + 2 + 36 = 46.
    const std::size_t next = 8 + 2 + 12 * entries;
    // Has to hold before the four bytes at `next` are read or written.
    ASSERT_LE(next + 4, good.size());
    // The OR is zero just when all four bytes are, which is what lets the single write below set
    // the whole pointer to 8.
    ASSERT_EQ(loop[next] | loop[next + 1] | loop[next + 2] | loop[next + 3], 0) << "IFD0 already has a successor";
    loop[next] = 8;
  }
  corpus.push_back(loop);
  // The four payload bytes land in the value field as they are and read as offset 0x00100000.
  // Added to the count, this passes 32 bits, so a range check done in 32-bit arithmetic would wrap
  // to a small number.
  Bytes huge = build_tiff({{0x010F, kAscii, 0xFFFFFFF0u, Bytes{0, 0, 0x10, 0}}});
  corpus.push_back(huge);
  // Four rationals need 32 bytes, far over the four that fit, so the field is read as offset
  // 0x7FFFFFF0. Adding 32 to that also leaves the signed 32-bit range.
  Bytes past_end = build_tiff({{0x0110, kRational, 4, Bytes{0xF0, 0xFF, 0xFF, 0x7F}}});
  corpus.push_back(past_end);
  Bytes self_ref = build_tiff({{0x8769, kLong, 1, Bytes{8, 0, 0, 0}}});  // EXIF IFD is IFD0 again
  corpus.push_back(self_ref);
  // The fixed seed gives the same damage on each run, so a failing block can be made again.
  std::mt19937 rng(1234);
  for (int i = 0; i < 400; ++i) {
    Bytes b = good;
    // Six writes at random places, header included; some may hit the same byte or leave its value
    // unchanged.
    for (int k = 0; k < 6; ++k) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
    corpus.push_back(b);
  }
  // The facts themselves are not checked, as damaged blocks may still hold some. Getting through
  // the parse and the JSON writer is the test.
  for (const auto& b : corpus) {
    const auto f = parse(b);
    (void)exif_info_json_text(f.exif);
  }
}

// GoogleTest makes a new fixture object for each test, so file names may repeat between tests
// without meeting.
class ExifFiles : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // Writes the bytes under `name` in the temporary folder, replacing an earlier file of that name,
  // and returns the full path.
  std::filesystem::path put(const std::string& name, const Bytes& b) {
    auto p = dir.path() / name;
    write_bytes(p, b);
    return p;
  }
};

TEST_F(ExifFiles, JpegFactsAndOrientedDimensions) {
  const auto p = put("a.jpg", jpeg_with_exif(40, 30, canon_tiff()));
  // Reading through the file must give the same facts as parsing the bare block, so the block is
  // found and cut out of the JPEG correctly.
  EXPECT_EQ(read_exif(p), parse(canon_tiff()).exif);
  EXPECT_EQ(read_capture_date(p), "2021-03-04T10:11:12");
  const auto turned = put("b.jpg", jpeg_with_exif(40, 30, build_tiff({shorts(0x0112, {6})})));
  EXPECT_EQ(read_exif_orientation(turned), 6);
  // Orientation 6 is a quarter turn, so the stored 40 by 30 is reported as 30 by 40. Orientation 3
  // below is a half turn and leaves the sides as they are.
  auto d = read_dimensions(turned);
  EXPECT_EQ(d.width, 30u);
  EXPECT_EQ(d.height, 40u);
  const auto upside = put("c.jpg", jpeg_with_exif(40, 30, build_tiff({shorts(0x0112, {3})})));
  d = read_dimensions(upside);
  EXPECT_EQ(d.width, 40u);
  EXPECT_EQ(d.height, 30u);
  // One call that gathers the facts has to agree with the separate readers.
  const auto facts = read_file_facts(p);
  EXPECT_TRUE(facts.opened);
  EXPECT_EQ(facts.exif, read_exif(p));
  EXPECT_EQ(facts.captured_at, read_capture_date(p));
}

// The file time stands in for the date when there is a block without one; a file with no block at
// all gets no date.
TEST_F(ExifFiles, NoBlockNoDateButDatelessBlockUsesFileTime) {
  const auto png = dir.path() / "p.png";
  save_image(make_image(8, 8), png);
  EXPECT_EQ(read_exif(png), ExifInfo{});
  EXPECT_EQ(read_capture_date(png), std::nullopt);
  const auto dateless = put("d.jpg", jpeg_with_exif(8, 8, build_tiff({ascii(0x010F, "X")})));
  // Access and modification time get the same value, so the check does not depend on which of them
  // is read.
  struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};  // 2020-09-13T12:26:40Z
  ASSERT_EQ(::utimensat(AT_FDCWD, dateless.c_str(), times, 0), 0);
  // The expected text is the UTC time without a zone suffix, so the result must not follow the
  // local time zone of the machine.
  EXPECT_EQ(read_capture_date(dateless), "2020-09-13T12:26:40");
}

TEST_F(ExifFiles, UnreadableAndOddFiles) {
  // The readers differ on a missing file: read_exif throws, the capture date is absent and the
  // orientation is the default 1.
  EXPECT_THROW(read_exif(dir.path() / "missing.jpg"), AppError);
  EXPECT_EQ(read_capture_date(dir.path() / "missing.jpg"), std::nullopt);
  EXPECT_EQ(read_exif_orientation(dir.path() / "missing.jpg"), 1);
  const auto fifo = dir.path() / "pipe.jpg";
  // The pipe has no writer, so an ordinary blocking open for reading would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_exif(fifo), ExifInfo{});  // opens without blocking, holds nothing
  const auto empty = put("empty.jpg", {});
  EXPECT_EQ(read_exif(empty), ExifInfo{});
  // These 64 bytes are no image in spite of the suffix; the size is then reported as absent and
  // nothing is thrown.
  auto raw = read_dimensions(put("x.cr2", Bytes(64, 1)));
  EXPECT_FALSE(raw.width);
}

// Blocks written by an independent EXIF writer, in a JPEG and in a HEIF container.
TEST_F(ExifFiles, WriterToolBlocksInJpegAndHeif) {
  const auto jpg = dir.path() / "w.jpg";
  // Saved without metadata, so the facts read below come from what exiftool adds.
  save_image(make_image(64, 48), jpg);
  // A # after a tag name makes exiftool take the raw number and not the printed form, as for the
  // flash, the altitude reference and the orientation. Overwriting in place avoids a backup copy
  // in the folder.
  auto r = platform::run_process({"exiftool", "-q", "-overwrite_original", "-Make=Canon", "-Model=EOS R5",
                                  "-LensModel=RF24-105mm F4 L", "-FNumber=4", "-ExposureTime=1/250",
                                  "-FocalLength=105", "-ISO=800", "-EXIF:Flash#=16", "-GPSLatitude=35.5",
                                  "-GPSLatitudeRef=S", "-GPSLongitude=139.25", "-GPSLongitudeRef=W",
                                  "-GPSAltitude=12", "-GPSAltitudeRef#=1", "-Orientation#=6",
                                  "-DateTimeOriginal=2022:07:08 09:10:11", jpg.string()});
  if (!r.success()) GD_SKIP_UNLESS_CI() << "exiftool unavailable";
  const ExifInfo e = read_exif(jpg);
  EXPECT_EQ(e.camera_make, "Canon");
  EXPECT_EQ(e.camera_model, "EOS R5");
  EXPECT_EQ(e.lens, "RF24-105mm F4 L");
  EXPECT_EQ(e.iso, 800u);
  EXPECT_EQ(e.aperture, 4.0);
  EXPECT_EQ(e.shutter, "1/250");
  EXPECT_EQ(e.focal_length, 105.0);
  EXPECT_EQ(e.flash, 16u);
  // Guards the three dereferences below.
  ASSERT_TRUE(e.gps_lat && e.gps_lng && e.gps_alt);
  // The tool stores degrees, minutes and seconds as fractions, so a small rounding difference is
  // allowed.
  EXPECT_NEAR(*e.gps_lat, -35.5, 1e-9);
  EXPECT_NEAR(*e.gps_lng, -139.25, 1e-9);
  EXPECT_EQ(*e.gps_alt, -12.0);
  EXPECT_EQ(read_capture_date(jpg), "2022-07-08T09:10:11");
  EXPECT_EQ(read_exif_orientation(jpg), 6);
  // The saved image is 64 by 48; orientation 6 makes the 48 its width.
  EXPECT_EQ(read_dimensions(jpg).width, 48u);

  // HEIF: the block comes from the container through the image library.
  const auto heic = dir.path() / "w.heic";
  // The HEVC encoder runs in a child process: it is not ours to leak-check.
  if (!platform::run_process({"vips", "copy", jpg.string(), heic.string()}).success()) {
    GD_SKIP_UNLESS_CI() << "no HEIF encoder";
  }
  // The same block, now carried over from the JPEG by the conversion above.
  const ExifInfo h = read_exif(heic);
  EXPECT_EQ(h.camera_make, "Canon");
  EXPECT_EQ(h.iso, 800u);
  EXPECT_EQ(read_capture_date(heic), "2022-07-08T09:10:11");
  // This pins that a width is found, not which number it is.
  const auto d = read_dimensions(heic);
  EXPECT_TRUE(d.width.has_value());
}

}  // namespace
}  // namespace glimmerdeck::metadata
