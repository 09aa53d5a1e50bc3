/*
 * Turns plain C++ values into the exact bytes a metadata reader meets. The helpers ascii, shorts,
 * byte1 and rationals each make one TiffTag, build_tiff sorts and lays these out as a block, and
 * jpeg_with_exif wraps a block in an encoded JPEG. put16 and put32 fix the byte order, so the
 * result does not depend on the host. Offsets are worked out before anything is written, which is
 * why the sizes, the write order and the flags for the optional parts have to agree.
 */
#pragma once
// Test fixtures: hand-built EXIF (TIFF) blocks, small encoded images, and
// JPEGs carrying a given EXIF block. Everything is made by the test itself.
#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "imaging/decode.h"

namespace glimmerdeck::testfx {

using Bytes = std::vector<std::uint8_t>;

enum TiffType : std::uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSRational = 10 };

// One directory entry before layout. count is the number of values, not bytes, and build_tiff
// writes it without comparing it to data, so a test can state a count that the payload does not
// bear out.
struct TiffTag {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  Bytes data;  // little-endian payload
};

// Low byte first: 0x0112 is stored as 12 01.
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The closing NUL belongs to the count, as TIFF asks: "X" gives a count of 2 and "Canon" a count
// of 6.
inline TiffTag ascii(std::uint16_t tag, const std::string& text) {
  Bytes d(text.begin(), text.end());
  d.push_back(0);
  return {tag, kAscii, static_cast<std::uint32_t>(d.size()), d};
}
// Two values fill the four-byte value field; a third moves the payload to the data area.
inline TiffTag shorts(std::uint16_t tag, std::vector<std::uint16_t> vs) {
  Bytes d;
  for (auto v : vs) put16(d, v);
  return {tag, kShort, static_cast<std::uint32_t>(vs.size()), d};
}
inline TiffTag byte1(std::uint16_t tag, std::uint8_t v) { return {tag, kByte, 1, Bytes{v}}; }
// A pair is numerator then denominator, eight bytes in all, so even a single rational is stored
// out of line.
inline TiffTag rationals(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> vs) {
  Bytes d;
  for (auto [n, den] : vs) {
    put32(d, n);
    put32(d, den);
  }
  return {tag, kRational, static_cast<std::uint32_t>(vs.size()), d};
}

// A little-endian TIFF structure: IFD0 with optional EXIF and GPS sub-IFDs.
inline Bytes build_tiff(std::vector<TiffTag> ifd0, std::vector<TiffTag> exif = {}, std::vector<TiffTag> gps = {}) {
  // An empty list means that neither the pointer tag nor the sub-IFD is written.
  const bool has_exif = !exif.empty(), has_gps = !gps.empty();
  // The pointers have to be in place before sorting and sizing, because their entries add to the
  // size of IFD0. Their payload is a placeholder until the offsets are known.
  if (has_exif) ifd0.push_back({0x8769, kLong, 1, Bytes(4, 0)});
  if (has_gps) ifd0.push_back({0x8825, kLong, 1, Bytes(4, 0)});
  auto by_tag = [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; };
  // TIFF wants the entries of a directory in ascending tag order, so callers may list them in any
  // order.
  std::sort(ifd0.begin(), ifd0.end(), by_tag);
  std::sort(exif.begin(), exif.end(), by_tag);
  std::sort(gps.begin(), gps.end(), by_tag);
  // An entry count of 2 bytes, 12 bytes per entry and the 4-byte link to the next IFD.
  auto ifd_size = [](const std::vector<TiffTag>& t) { return static_cast<std::uint32_t>(2 + 12 * t.size() + 4); };
  const std::uint32_t off0 = 8;
  // The layout is header, IFD0, EXIF, GPS, then data. For canon_tiff IFD0 has three entries and
  // takes 42 bytes, so EXIF starts at 50; its five entries take 66, so the data area starts at
  // 116.
  const std::uint32_t off_exif = off0 + ifd_size(ifd0);
  const std::uint32_t off_gps = off_exif + (has_exif ? ifd_size(exif) : 0);
  std::uint32_t data_off = off_gps + (has_gps ? ifd_size(gps) : 0);
  for (auto& t : ifd0) {
    // Just the low 16 bits of the offset are stored, so a sub-IFD has to start below 65536.
    if (t.tag == 0x8769) t.data = {static_cast<std::uint8_t>(off_exif), static_cast<std::uint8_t>(off_exif >> 8), 0, 0};
    if (t.tag == 0x8825) t.data = {static_cast<std::uint8_t>(off_gps), static_cast<std::uint8_t>(off_gps >> 8), 0, 0};
  }
  // The TIFF header: "II" for little-endian, the number 42, then the offset of IFD0.
  Bytes head{'I', 'I', 42, 0};
  put32(head, off0);
  Bytes ifds, data;
  // Appends one directory to ifds and its long payloads to data. The offsets above assume the
  // calls come in the order IFD0, EXIF, GPS.
  auto write_ifd = [&](const std::vector<TiffTag>& tags) {
    put16(ifds, static_cast<std::uint16_t>(tags.size()));
    for (const auto& t : tags) {
      put16(ifds, t.tag);
      put16(ifds, t.type);
      put32(ifds, t.count);
      // A payload of up to four bytes sits in the entry itself, padded on the right with zeros; a
      // longer one is replaced by its offset.
      if (t.data.size() <= 4) {
        Bytes v = t.data;
        v.resize(4, 0);
        ifds.insert(ifds.end(), v.begin(), v.end());
      } else {
        // Taken before the insert, so it points at the first byte of this payload.
        put32(ifds, data_off + static_cast<std::uint32_t>(data.size()));
        data.insert(data.end(), t.data.begin(), t.data.end());
        // Keeps the next payload on an even offset, as TIFF requires: "Canon EOS 5D" with its NUL
        // is 13 bytes and gets one more.
        if (data.size() % 2) data.push_back(0);
      }
    }
    // Zero ends the chain of directories.
    put32(ifds, 0);
  };
  write_ifd(ifd0);
  if (has_exif) write_ifd(exif);
  if (has_gps) write_ifd(gps);
  Bytes out = head;
  out.insert(out.end(), ifds.begin(), ifds.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A file that cannot be opened gives an empty vector, since its stream buffer reports the end at
// once.
inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// An RGB image: a horizontal gradient, or one grey level when `grey` >= 0.
inline vips::VImage make_image(int w, int h, int grey = -1) {
  // libvips must be set up before its first operation; doing it here covers the callers that go on
  // to save the image.
  imaging::init_vips();
  if (grey >= 0) return vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + grey;
  vips::VImage x = vips::VImage::xyz(w, h).extract_band(0);
  // Column 0 becomes 20 and the last column 220. The max keeps an image one pixel wide from
  // dividing by zero.
  vips::VImage g = (x * (200.0 / std::max(1, w - 1)) + 20).cast(VIPS_FORMAT_UCHAR);
  vips::VImage y = vips::VImage::xyz(w, h).extract_band(1);
  // The middle band rises with the row instead, from 0 to 150.
  vips::VImage b = (y * (150.0 / std::max(1, h - 1))).cast(VIPS_FORMAT_UCHAR);
  return vips::VImage::bandjoin(std::vector<vips::VImage>{g, b, g}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The suffix of the path picks the format. Stripping leaves the file without an EXIF block, which
// the tests for files without metadata rely on.
inline void save_image(const vips::VImage& img, const std::filesystem::path& p) {
  img.write_to_file(p.string().c_str(), vips::VImage::option()->set("strip", true));
}

// A JPEG of the given size whose APP1 segment holds `tiff`.
inline Bytes jpeg_with_exif(int w, int h, const Bytes& tiff) {
  void* buf = nullptr;
  size_t len = 0;
  // The temporary image lives until the end of this statement, so the raw pointer stays valid
  // during the save. Stripping keeps the encoder from adding an EXIF block of its own.
  vips_jpegsave_buffer(make_image(w, h).get_image(), &buf, &len, "strip", TRUE, nullptr);
  Bytes jpeg(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  // libvips hands over a GLib allocation; the bytes were copied above, so it can go.
  g_free(buf);
  Bytes seg{0xFF, 0xE1};
  // The segment length counts its own two bytes and the six-byte identifier, but not the marker.
  // It has 16 bits, so `tiff` can be at most 65527 bytes.
  const std::size_t seg_len = 2 + 6 + tiff.size();
  // JPEG lengths are big-endian, unlike the TIFF block inside.
  seg.push_back(static_cast<std::uint8_t>(seg_len >> 8));
  seg.push_back(static_cast<std::uint8_t>(seg_len));
  // The explicit length keeps the two NUL bytes, where a plain C string would end at the first.
  for (char c : std::string("Exif\0\0", 6)) seg.push_back(static_cast<std::uint8_t>(c));
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  // The first two bytes are the start-of-image marker; the segment goes right behind it.
  jpeg.insert(jpeg.begin() + 2, seg.begin(), seg.end());
  return jpeg;
}

// The camera block of the reference example.
inline Bytes canon_tiff() {
  // The reference JSON in the EXIF tests spells out these values, so both have to change together.
  // The tags are listed out of order on purpose of no rule here: build_tiff sorts them.
  return build_tiff({ascii(0x010F, "Canon"), ascii(0x0110, "Canon EOS 5D")},
                    {rationals(0x829D, {{28, 10}}), rationals(0x829A, {{1, 200}}), rationals(0x920A, {{50, 1}}),
                     shorts(0x8827, {400}), ascii(0x9003, "2021:03:04 10:11:12")});
}

}  // namespace glimmerdeck::testfx
