/*
 * Pulls camera, GPS, orientation and date facts out of a photo's EXIF block with Exiv2. The
 * readers that take a path open the file once, then read_block_facts picks a route: the HEIF
 * family goes through an extracted blob and parse_exif_block, other files through Exiv2's own
 * image reader, and both end in facts_from. A missing block is kept apart from a block without a
 * date, because only the latter lets readers fall back to the file time. Exceptions thrown during
 * parsing become absent facts.
 */
#include "metadata/exif.h"

#include <exiv2/exiv2.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "imaging/decode.h"
#include "util/text.h"

namespace glimmerdeck::metadata {
namespace {

using Rat = std::pair<double, double>;  // numerator, denominator

// Returns null for a missing tag. The pointer is borrowed from ed and must not outlive it.
const Exiv2::Value* find_tag(const Exiv2::ExifData& ed, const char* key) {
  auto it = ed.findKey(Exiv2::ExifKey(key));
  if (it == ed.end()) return nullptr;
  return &it->value();
}

// Orientation accepts just these types; the other integer tags go through the wider is_int_type.
bool is_unsigned_int_type(Exiv2::TypeId t) {
  return t == Exiv2::unsignedByte || t == Exiv2::unsignedShort || t == Exiv2::unsignedLong;
}

bool is_int_type(Exiv2::TypeId t) {
  return is_unsigned_int_type(t) || t == Exiv2::signedByte || t == Exiv2::signedShort || t == Exiv2::signedLong;
}

bool is_rational_type(Exiv2::TypeId t) { return t == Exiv2::unsignedRational || t == Exiv2::signedRational; }

// The rationals of a value, exactly (unsigned ones above 2^31 included).
std::vector<Rat> rationals(const Exiv2::Value& v) {
  // A double holds each 32-bit integer exactly, so signed and unsigned parts share one pair type
  // without loss. A value of another type yields an empty vector, which callers treat as having no
  // rational.
  std::vector<Rat> out;
  // The library makes every value of these two types as these two classes;
  // the type id says which, without the library's type information.
  if (v.typeId() == Exiv2::unsignedRational) {
    for (const auto& r : static_cast<const Exiv2::URationalValue&>(v).value_)
      out.emplace_back(static_cast<double>(r.first), static_cast<double>(r.second));
  } else if (v.typeId() == Exiv2::signedRational) {
    for (const auto& r : static_cast<const Exiv2::RationalValue&>(v).value_)
      out.emplace_back(static_cast<double>(r.first), static_cast<double>(r.second));
  }
  return out;
}

// The fraction is not reduced: 10 over 1250 gives 10/1250, and a zero denominator stays visible to
// parse_exif_number.
std::string rational_text(const Rat& r) {
  return decimal_text(r.first) + "/" + decimal_text(r.second);
}

// The value's text for the number rule: rationals as "n/d", several values joined by ", ".
std::string value_text(const Exiv2::Value& v) {
  if (is_rational_type(v.typeId())) {
    std::string out;
    for (const auto& r : rationals(v)) {
      if (!out.empty()) out += ", ";
      out += rational_text(r);
    }
    return out;
  }
  // Exiv2 counts a string by its characters, so text types must leave here whole rather than go
  // through the loop over components below.
  if (v.typeId() == Exiv2::asciiString || v.typeId() == Exiv2::string || v.count() <= 1) return v.toString();
  std::string out;
  for (long i = 0; i < v.count(); ++i) {
    if (i) out += ", ";
    out += v.toString(i);
  }
  return out;
}

// Outer quotes go first and trimming comes last, so blanks that sat just inside the quotes are
// removed too. Quotes in the middle stay.
std::optional<std::string> clean_text(const Exiv2::Value* v) {
  if (!v) return std::nullopt;
  std::string s = v->toString();
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return util::trim(util::lossy_utf8(std::string_view(s).substr(b, e - b)));
}

std::optional<std::uint32_t> single_uint(const Exiv2::Value* v, bool only_one) {
  if (!v || !is_int_type(v->typeId()) || v->count() < 1) return std::nullopt;
  if (only_one && v->count() != 1) return std::nullopt;
  const long x = v->toLong(0);
  // The range is checked while the number is still a long, since the narrowing cast below would
  // wrap: 4294967297 would come out as 1.
  if (x < 0 || static_cast<unsigned long>(x) > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(x);
}

// Goes through text so that rationals, integers and text tags obey one rule. Several values give
// no number: 28/10 and 5/10 join as "28/10, 5/10", the first token keeps its comma, and
// parse_exif_number rejects it.
std::optional<double> number_of(const Exiv2::Value* v) {
  if (!v) return std::nullopt;
  return parse_exif_number(value_text(*v));
}

// Uses the first rational only. Times under one second print as one over the inverted quotient,
// longer ones as a plain decimal: 10/1250 gives 1/125, 2/5 gives 1/2.5 and 5/2 gives 2.5.
std::optional<std::string> shutter_text(const Exiv2::Value* v) {
  if (!v || !is_rational_type(v->typeId())) return std::nullopt;
  auto rs = rationals(*v);
  if (rs.empty()) return std::nullopt;
  const auto [n, d] = rs.front();
  // Tested before the n < d branch, which would divide by this zero: 0/1 stays 0/1.
  if (n == 0) return rational_text(rs.front());
  if (d == 0) return rational_text(rs.front());  // no quotient to print
  if (n < d) return "1/" + decimal_text(d / n);
  return decimal_text(n / d);
}

// Turns degrees, minutes and seconds into decimal degrees: 40/1, 26/1, 46/1 gives 40 + 26/60 +
// 46/3600, about 40.4461. With fewer than three rationals just the first counts. The hemisphere
// sign is left to fill_gps.
std::optional<double> coordinate(const Exiv2::Value& v) {
  auto rs = rationals(v);
  if (rs.empty()) return std::nullopt;
  double value = rs[0].first / rs[0].second;
  if (rs.size() >= 3) value = value + (rs[1].first / rs[1].second) / 60.0 + (rs[2].first / rs[2].second) / 3600.0;
  // A zero denominator makes the division infinite or NaN, so one check on the sum covers all the
  // parts.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A position needs both coordinates and both hemisphere letters. Altitude is read on its own, so
// it survives a missing or rejected position.
void fill_gps(const Exiv2::ExifData& ed, ExifInfo& info) {
  const auto* lat = find_tag(ed, "Exif.GPSInfo.GPSLatitude");
  const auto* lat_ref = find_tag(ed, "Exif.GPSInfo.GPSLatitudeRef");
  const auto* lng = find_tag(ed, "Exif.GPSInfo.GPSLongitude");
  const auto* lng_ref = find_tag(ed, "Exif.GPSInfo.GPSLongitudeRef");
  if (lat && lat_ref && lng && lng_ref && !rationals(*lat).empty() && !rationals(*lng).empty()) {
    info.gps_lat = coordinate(*lat);
    info.gps_lng = coordinate(*lng);
    // EXIF stores coordinates without a sign, and the letter supplies it: 33.5 with S becomes
    // -33.5.
    if (info.gps_lat && lat_ref->toString().find('S') != std::string::npos) info.gps_lat = -*info.gps_lat;
    if (info.gps_lng && lng_ref->toString().find('W') != std::string::npos) info.gps_lng = -*info.gps_lng;
    // Damaged blocks give values no place has (a latitude of 863.78, a
    // longitude of 2130706434.35); a position with an impossible half is no
    // position, and neither half is kept.
    const bool bad_lat = info.gps_lat && std::fabs(*info.gps_lat) > 90.0;
    // The limits are inclusive, so exactly 180 degrees is kept.
    const bool bad_lng = info.gps_lng && std::fabs(*info.gps_lng) > 180.0;
    if (bad_lat || bad_lng) {
      info.gps_lat.reset();
      info.gps_lng.reset();
    }
  }
  info.gps_alt = number_of(find_tag(ed, "Exif.GPSInfo.GPSAltitude"));
  // Reference 1 means below sea level: the altitude is stored negative.
  if (info.gps_alt) {
    auto ref = single_uint(find_tag(ed, "Exif.GPSInfo.GPSAltitudeRef"), false);
    // Only a positive altitude is flipped; one that is already negative would otherwise end up
    // above sea level.
    if (ref && *ref == 1 && *info.gps_alt > 0) info.gps_alt = -*info.gps_alt;
  }
}

// The shared last step of both parsing routes. A field whose tag is missing keeps its default:
// absent, or 1 for the orientation.
ExifBlockFacts facts_from(const Exiv2::ExifData& ed) {
  ExifBlockFacts f;
  ExifInfo& info = f.exif;
  // Each field on its own, so one malformed tag never hides another.
  auto guarded = [](auto&& fn) {
    try {
      fn();
    } catch (const std::exception&) {
    }
  };
  guarded([&] { info.camera_make = clean_text(find_tag(ed, "Exif.Image.Make")); });
  guarded([&] { info.camera_model = clean_text(find_tag(ed, "Exif.Image.Model")); });
  guarded([&] { info.lens = clean_text(find_tag(ed, "Exif.Photo.LensModel")); });
  guarded([&] {
    const auto* v = find_tag(ed, "Exif.Photo.ISOSpeedRatings");
    // An ISO tag with several numbers gives no ISO, whereas flash below takes the first of
    // several.
    if (v && is_int_type(v->typeId())) info.iso = single_uint(v, true);
  });
  guarded([&] { info.aperture = number_of(find_tag(ed, "Exif.Photo.FNumber")); });
  guarded([&] { info.shutter = shutter_text(find_tag(ed, "Exif.Photo.ExposureTime")); });
  guarded([&] { info.focal_length = number_of(find_tag(ed, "Exif.Photo.FocalLength")); });
  guarded([&] { info.flash = single_uint(find_tag(ed, "Exif.Photo.Flash"), false); });
  guarded([&] { fill_gps(ed, info); });
  guarded([&] {
    const auto* v = find_tag(ed, "Exif.Image.Orientation");
    if (v && is_unsigned_int_type(v->typeId()) && v->count() >= 1) {
      long o = v->toLong(0);
      // Clamped to the 1 to 8 that EXIF defines, so callers need no check of their own: 0 gives 1
      // and 9 gives 8.
      f.orientation = o <= 0 ? 1 : (o > 8 ? 8 : static_cast<int>(o));
    }
  });
  guarded([&] {
    // The order is the preference. A tag that is blank or yields no text moves on to the next one,
    // and the return leaves just this lambda.
    for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime"}) {
      const auto* v = find_tag(ed, key);
      if (!v) continue;
      if (auto t = exif_date_text(v->toString())) {
        f.date_text = std::move(t);
        return;
      }
    }
  });
  return f;
}

// Decided by the extension alone, not by the content.
bool heif_family(const std::filesystem::path& path) {
  return imaging::heif_family_extension(imaging::lower_extension(path));
}

// Missing stands for any open that failed with InputOpenError, not just an absent file; NotRegular
// is an input refused with another AppError.
enum class OpenState { Missing, NotRegular, Regular };

// The file opened once through the input opener (non-blocking, so a FIFO
// named like a photo cannot hang a reader; the library database is never
// opened, and reads as a file without metadata); every fact is then read
// from that descriptor.
struct Opened {
  OpenState state = OpenState::Missing;
  int err = 0;
  // Engaged exactly when state is Regular; err has a meaning only for Missing.
  std::optional<file_safety::InputFile> file;
};

Opened open_for_facts(const std::filesystem::path& path) {
  Opened o;
  try {
    o.file.emplace(file_safety::open_input(path, "the file"));
    // Set only after the open has succeeded, so a throw leaves Missing in place for the first
    // handler.
    o.state = OpenState::Regular;
  } catch (const file_safety::InputOpenError& e) {
    o.err = e.error();
  } catch (const AppError&) {
    o.state = OpenState::NotRegular;
  }
  return o;
}

// `bytes`, when given, are the whole file already read from `in`.
std::optional<ExifBlockFacts> read_block_facts(const file_safety::InputFile& in,
                                               std::optional<std::span<const std::uint8_t>> bytes = std::nullopt) {
  // An empty result means no usable metadata, whatever the cause; callers then report defaults and
  // no capture time.
  init_exiv2();
  try {
    if (heif_family(in.path())) {
      auto blob = imaging::read_exif_blob(in);
      if (!blob) return std::nullopt;
      // This result counts as a block even when the blob cannot be decoded, so such a file still
      // gets its modification time as capture time.
      return parse_exif_block(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size());
    }
    // Exiv2 opens by name: the descriptor's /proc entry is this very file.
    auto image = bytes ? Exiv2::ImageFactory::open(bytes->data(), static_cast<long>(bytes->size()))
                       : Exiv2::ImageFactory::open(in.fd_path());
    if (!image.get()) return std::nullopt;
    image->readMetadata();
    const auto& ed = image->exifData();
    // An image without EXIF tags is reported as having no block, which keeps callers from using
    // the file time.
    if (ed.empty()) return std::nullopt;
    return facts_from(ed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Asks the descriptor, not the path, so the time belongs to the file whose metadata was read even
// if the name now points elsewhere. Fractions of a second are dropped.
std::optional<std::string> mtime_text(const file_safety::InputFile& in) {
  struct stat st {};
  if (::fstat(in.fd(), &st) != 0) return std::nullopt;
  return util::iso_seconds(static_cast<std::int64_t>(st.st_mtim.tv_sec));
}

// Nothing here checks that pos + n lies inside s; the length test in exif_date_text guarantees it.
// out is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Concurrent first callers wait in call_once until the set-up is complete, so no reader meets a
// half-initialised library.
void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // The XMP toolkit inside Exiv2 is not thread-safe by itself; readers run
    // on many workers at once, so every XMP parse goes through one lock.
    static std::mutex xmp_mutex;
    // The library keeps the mutex pointer for later parses, which is why the mutex is static and
    // outlives this lambda.
    Exiv2::XmpParser::initialize(
        [](void* data, bool lock) {
          auto* m = static_cast<std::mutex*>(data);
          if (lock) {
            m->lock();
          } else {
            m->unlock();
          }
        },
        &xmp_mutex);
    Exiv2::enableBMFF(true);
  });
}

std::string decimal_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  // Fixed notation can be long: the largest double has 309 digits, and the smallest ones need over
  // 320 zeros after the point.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  // Negative zero would otherwise keep its sign.
  if (out == "-0") out = "0";
  return out;
}

std::optional<double> parse_exif_number(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  while (b < text.size() && is_space(text[b])) ++b;
  std::size_t e = b;
  while (e < text.size() && !is_space(text[e])) ++e;
  std::string_view tok = text.substr(b, e - b);
  while (!tok.empty() && tok.front() == '"') tok.remove_prefix(1);
  while (!tok.empty() && tok.back() == '"') tok.remove_suffix(1);
  if (tok.empty()) return std::nullopt;
  // from_chars takes no leading plus, so it is removed by hand. The whole text must be used up:
  // "10mm" is rejected, not read as 10.
  auto parse = [](std::string_view s) -> std::optional<double> {
    if (s.empty()) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
    return v;
  };
  std::optional<double> result;
  // Splits at the first slash, so "28/10" gives 28 and 10 and then 2.8, while "1/2/3" fails
  // because "2/3" is not one number.
  if (auto slash = tok.find('/'); slash != std::string_view::npos) {
    auto n = parse(tok.substr(0, slash));
    auto d = parse(tok.substr(slash + 1));
    if (!n || !d || *d == 0) return std::nullopt;
    result = *n / *d;
  } else {
    result = parse(tok);
  }
  // from_chars also accepts spellings of infinity and NaN, and a quotient can overflow, so both
  // branches are tested here.
  if (!result || !std::isfinite(*result)) return std::nullopt;
  return result;
}

// Tries the strict 19-character EXIF layout first, then a looser rewrite for other shapes:
// "2021:05:06 07:08" becomes 2021-05-06T07:08.
std::optional<std::string> exif_date_text(std::string_view value) {
  std::string_view v = value;
  while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
  // Cameras write an unknown date as zeros or as blanks between the colons.
  bool blank = true;
  for (char c : value) {
    if (c != ' ' && c != ':' && c != '\0') blank = false;
  }
  if (blank) return std::nullopt;
  // The length is tested first, which keeps the fixed indexes here and in digits within the text.
  if (v.size() == 19 && v[4] == ':' && v[7] == ':' && v[10] == ' ' && v[13] == ':' && v[16] == ':') {
    int y, mo, d, h, mi, s;
    if (digits(v, 0, 4, &y) && digits(v, 5, 2, &mo) && digits(v, 8, 2, &d) && digits(v, 11, 2, &h) &&
        digits(v, 14, 2, &mi) && digits(v, 17, 2, &s)) {
      // The blank scan above looks only for spaces, colons and NULs, so a date written in zeros is
      // caught here.
      if (y == 0 && mo == 0 && d == 0 && h == 0 && mi == 0 && s == 0) return std::nullopt;
      if (mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 60) {
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, h, mi, s);
      }
    }
  }
  std::string text;
  for (char c : value) {
    if (c != '"') text += c;
  }
  // Only the colons before the first space become dashes; the time keeps its own. Text without a
  // space gives nothing.
  const auto space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  std::string date = text.substr(0, space);
  for (char& c : date) {
    if (c == ':') c = '-';
  }
  return util::lossy_utf8(date + "T" + text.substr(space + 1));
}

Json exif_info_json(const ExifInfo& i) {
  auto num = [](const std::optional<double>& d) -> Json {
    if (!d || !std::isfinite(*d)) return nullptr;
    return *d;
  };
  Json j = Json::object();
  j["camera_make"] = opt_json(i.camera_make);
  j["camera_model"] = opt_json(i.camera_model);
  j["lens"] = opt_json(i.lens);
  j["iso"] = opt_json(i.iso);
  j["aperture"] = num(i.aperture);
  j["shutter"] = opt_json(i.shutter);
  j["focal_length"] = num(i.focal_length);
  j["flash"] = opt_json(i.flash);
  j["gps_lat"] = num(i.gps_lat);
  j["gps_lng"] = num(i.gps_lng);
  j["gps_alt"] = num(i.gps_alt);
  return j;
}

std::string exif_info_json_text(const ExifInfo& info) { return dump_json(exif_info_json(info)); }

ExifBlockFacts parse_exif_block(const std::uint8_t* data, std::size_t size) {
  init_exiv2();
  static constexpr std::uint8_t kHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
  // The size is tested before the bytes are read, so a short block is never read past its end.
  // Stripping the header leaves the TIFF structure at offset zero, where its internal offsets
  // start.
  if (size >= 6 && std::equal(kHeader, kHeader + 6, data)) {
    data += 6;
    size -= 6;
  }
  // decode takes a 32-bit size, so a larger block is refused rather than cut by the cast. A header
  // with nothing behind it also ends here.
  if (size == 0 || size > 0xFFFFFFFFu) return {};
  try {
    Exiv2::ExifData ed;
    Exiv2::ExifParser::decode(ed, data, static_cast<std::uint32_t>(size));
    return facts_from(ed);
  } catch (const std::exception&) {
    return {};
  }
}

// Only a failed open leaves opened false; an input the opener refused counts as opened but carries
// no facts.
FileFacts read_file_facts(const std::filesystem::path& path) {
  Opened o = open_for_facts(path);
  if (o.state == OpenState::Missing) return {};
  if (o.state != OpenState::Regular) {
    FileFacts f;
    f.opened = true;
    return f;
  }
  return read_file_facts(*o.file);
}

FileFacts read_file_facts(const file_safety::InputFile& input) {
  FileFacts f;
  f.opened = true;
  if (auto block = read_block_facts(input)) {
    f.exif = std::move(block->exif);
    f.orientation = block->orientation;
    // A block without a date tag falls back to the file time; no block at
    // all means no capture time.
    f.captured_at = block->date_text ? std::move(block->date_text) : mtime_text(input);
  }
  return f;
}

FileFacts read_file_facts(const file_safety::InputFile& input, std::span<const std::uint8_t> bytes) {
  FileFacts f;
  f.opened = true;
  if (auto block = read_block_facts(input, bytes)) {
    f.exif = std::move(block->exif);
    f.orientation = block->orientation;
    f.captured_at = block->date_text ? std::move(block->date_text) : mtime_text(input);
  }
  return f;
}

// Unlike the other path readers here, this one passes a failed open on to the caller, using the
// error number open_for_facts kept.
ExifInfo read_exif(const std::filesystem::path& path) {
  Opened o = open_for_facts(path);
  if (o.state == OpenState::Missing) throw AppError::from_errno(o.err);
  if (o.state != OpenState::Regular) return {};
  auto block = read_block_facts(*o.file);
  return block ? block->exif : ExifInfo{};
}

std::optional<std::string> read_capture_date(const std::filesystem::path& path) {
  Opened o = open_for_facts(path);
  // Failed opens and refused inputs end alike, since this result has no room for an error.
  if (o.state != OpenState::Regular) return std::nullopt;
  auto block = read_block_facts(*o.file);
  if (!block) return std::nullopt;
  if (block->date_text) return block->date_text;
  return mtime_text(*o.file);
}

int read_exif_orientation(const std::filesystem::path& path) {
  Opened o = open_for_facts(path);
  if (o.state != OpenState::Regular) return 1;
  return read_exif_orientation(*o.file);
}

// Without a block the answer is 1, the upright orientation, so callers can apply it without a
// special case.
int read_exif_orientation(const file_safety::InputFile& input) {
  auto block = read_block_facts(input);
  return block ? block->orientation : 1;
}

}  // namespace glimmerdeck::metadata
