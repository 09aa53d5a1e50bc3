#pragma once
// The facts a media file carries about itself: camera and GPS record
// (ExifInfo), capture time text, EXIF orientation and pixel dimensions.
// Readers never fail the caller for a file without metadata: missing facts
// are simply absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.h"

namespace glimmerdeck::file_safety {
class InputFile;
}

namespace glimmerdeck::metadata {

// Readers given a path open the file once through the input opener
// (file_safety::open_input: the library database is never opened, and a FIFO or
// device reads as a file without metadata) and read every fact from that
// descriptor; the InputFile forms read a file the caller opened that way.

struct ExifInfo {
  std::optional<std::string> camera_make;
  std::optional<std::string> camera_model;
  std::optional<std::string> lens;
  std::optional<std::uint32_t> iso;
  std::optional<double> aperture;
  std::optional<std::string> shutter;
  std::optional<double> focal_length;
  std::optional<std::uint32_t> flash;
  std::optional<double> gps_lat;
  std::optional<double> gps_lng;
  std::optional<double> gps_alt;

  bool operator==(const ExifInfo&) const = default;
};

// The eleven keys in field order, absent fields null, non-finite doubles null.
Json exif_info_json(const ExifInfo& info);
// Compact text of exif_info_json (the `raw_json` column).
std::string exif_info_json_text(const ExifInfo& info);

// Exiv2's process-wide set-up (BMFF containers, XMP parser, muted log); once,
// thread-safe. Every reader calls it.
void init_exiv2();

// Shortest decimal text that reads back as the same double, never with an
// exponent, no fractional part when integral: 125, 1.5, 3.3333333333333335.
std::string decimal_text(double value);

// "28/10" → 2.8, "50" → 50; first white-space token, quotes stripped from its
// ends; a zero denominator or anything unparsable is absent.
std::optional<double> parse_exif_number(std::string_view text);

// Throws AppError Io when the file cannot be opened; no EXIF block gives an
// ExifInfo with every field absent.
ExifInfo read_exif(const std::filesystem::path& path);

// "%Y-%m-%dT%H:%M:%S" from DateTimeOriginal, DateTimeDigitized or DateTime,
// else (a block without date tags) the file's modification time in UTC;
// absent when the file cannot be opened or has no EXIF block.
std::optional<std::string> read_capture_date(const std::filesystem::path& path);

// 1..8; 1 when it cannot be read.
int read_exif_orientation(const std::filesystem::path& path);
int read_exif_orientation(const file_safety::InputFile& input);

struct Dimensions {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Header size (swapped for orientations 5..8), else ffprobe for video and
// HEIF-family extensions; both absent when neither works. Never fails.
Dimensions read_dimensions(const std::filesystem::path& path);
Dimensions read_dimensions(const file_safety::InputFile& input);

// The first video stream's size as ffprobe reads it, upright: swapped when the
// stream is shown a quarter turn round. Both absent on any failure.
// ffprobe reads the open file through its inherited descriptor.
Dimensions probe_dimensions(const std::filesystem::path& path);
Dimensions probe_dimensions(const file_safety::InputFile& input);

// Everything the folder scan needs from one parse of the file's metadata:
// the same answers as read_exif, read_exif_orientation and read_capture_date.
struct FileFacts {
  bool opened = false;  // false: read_exif would have failed
  ExifInfo exif;
  int orientation = 1;
  std::optional<std::string> captured_at;
};
FileFacts read_file_facts(const std::filesystem::path& path);
FileFacts read_file_facts(const file_safety::InputFile& input);
// The same with the open file's bytes already in memory (the descriptor still
// serves the HEIF family and the file time).
FileFacts read_file_facts(const file_safety::InputFile& input, std::span<const std::uint8_t> bytes);

// Parses the facts from a raw EXIF (TIFF-structured) block, with or without
// the "Exif\0\0" header. The fuzz target and the tests drive it directly.
struct ExifBlockFacts {
  ExifInfo exif;
  int orientation = 1;
  std::optional<std::string> date_text;  // from the EXIF tags only
};
ExifBlockFacts parse_exif_block(const std::uint8_t* data, std::size_t size);

// The capture text of one date tag's value; absent when it yields nothing.
std::optional<std::string> exif_date_text(std::string_view value);

}  // namespace glimmerdeck::metadata
