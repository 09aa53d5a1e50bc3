/*
 * Answers what a file extension stands for from one constant table, sorted by extension and
 * searched by bisection. media_format does the search, and the other lookups build on it:
 * format_of swaps a missing row for an empty one, while mime_for_extension lowers the case first
 * and falls back to a general type. mime_for_path cuts the extension out of a file name and hands
 * it on. The table is fixed at compile time, so the pointers, references and views returned stay
 * valid for the whole run.
 */
#include "util/mime.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "util/text.h"

namespace glimmerdeck::util {

namespace {

constexpr MediaClass kNone = MediaClass::None, kImage = MediaClass::Image, kRaw = MediaClass::RawImage,
                     kVideo = MediaClass::Video;
using C = ImageCodec;

// Sorted by extension for a binary search. The camera raw rows' types are the
// ones the catalogue stores for them; "srw" has none on purpose (stored and
// served as application/octet-stream). "jpe" decodes but is not catalogued;
// "flv" is only probed. The cloud column is the set a cloud folder listing
// takes. The AI file analyses skip videos and camera raws, as their own list
// names them: "flv" is among them, "pef" and "srw" are not.
constexpr MediaFormat kTable[] = {
    // ext, MIME type, catalogue class, image loader, probed, cloud listed, image writer, tags rewritable,
    // skipped by the file analyses
    {"3g2", "video/3gpp2", kNone, C::None, false, false, C::None, false, false},
    {"3gp", "video/3gpp", kVideo, C::None, true, false, C::None, false, true},
    {"aac", "audio/aac", kNone, C::None, false, false, C::None, false, false},
    {"arw", "image/x-sony-arw", kRaw, C::None, false, true, C::None, false, true},
    {"avi", "video/x-msvideo", kVideo, C::None, true, true, C::None, false, true},
    {"avif", "image/avif", kImage, C::Heif, true, false, C::None, false, false},
    {"bmp", "image/bmp", kImage, C::Bmp, false, true, C::None, false, false},
    {"cr2", "image/x-canon-cr2", kRaw, C::None, false, true, C::None, false, true},
    {"cr3", "image/x-canon-cr3", kRaw, C::None, false, true, C::None, false, true},
    {"css", "text/css", kNone, C::None, false, false, C::None, false, false},
    {"csv", "text/csv", kNone, C::None, false, false, C::None, false, false},
    {"dng", "image/x-adobe-dng", kRaw, C::None, false, true, C::None, false, true},
    {"flv", "", kNone, C::None, true, false, C::None, false, true},
    {"gif", "image/gif", kImage, C::Gif, false, true, C::Gif, false, false},
    {"gz", "application/gzip", kNone, C::None, false, false, C::None, false, false},
    {"heic", "image/heic", kImage, C::Heif, true, true, C::None, false, false},
    {"heif", "image/heif", kImage, C::Heif, true, true, C::None, false, false},
    {"htm", "text/html", kNone, C::None, false, false, C::None, false, false},
    {"html", "text/html", kNone, C::None, false, false, C::None, false, false},
    {"ico", "image/x-icon", kNone, C::None, false, false, C::None, false, false},
    {"jpe", "image/jpeg", kNone, C::Jpeg, false, false, C::None, true, false},
    {"jpeg", "image/jpeg", kImage, C::Jpeg, false, true, C::Jpeg, true, false},
    {"jpg", "image/jpeg", kImage, C::Jpeg, false, true, C::Jpeg, true, false},
    {"js", "application/javascript", kNone, C::None, false, false, C::None, false, false},
    {"json", "application/json", kNone, C::None, false, false, C::None, false, false},
    {"m4a", "audio/mp4", kNone, C::None, false, false, C::None, false, false},
    {"m4v", "video/x-m4v", kVideo, C::None, true, true, C::None, false, true},
    {"mkv", "video/x-matroska", kVideo, C::None, true, true, C::None, false, true},
    {"mov", "video/quicktime", kVideo, C::None, true, true, C::None, false, true},
    {"mp3", "audio/mpeg", kNone, C::None, false, false, C::None, false, false},
    {"mp4", "video/mp4", kVideo, C::None, true, true, C::None, false, true},
    {"mpeg", "video/mpeg", kNone, C::None, false, false, C::None, false, false},
    {"mpg", "video/mpeg", kNone, C::None, false, false, C::None, false, false},
    {"mts", "video/mp2t", kNone, C::None, false, false, C::None, false, false},
    {"nef", "image/x-nikon-nef", kRaw, C::None, false, true, C::None, false, true},
    {"oga", "audio/ogg", kNone, C::None, false, false, C::None, false, false},
    {"ogg", "audio/ogg", kNone, C::None, false, false, C::None, false, false},
    {"ogv", "video/ogg", kNone, C::None, false, false, C::None, false, false},
    {"orf", "image/x-olympus-orf", kRaw, C::None, false, false, C::None, false, true},
    {"pdf", "application/pdf", kNone, C::None, false, false, C::None, false, false},
    {"pef", "image/x-pentax-pef", kRaw, C::None, false, false, C::None, false, false},
    {"png", "image/png", kImage, C::Png, false, true, C::Png, true, false},
    {"raf", "image/x-fuji-raf", kRaw, C::None, false, false, C::None, false, true},
    {"raw", "image/x-panasonic-rw", kRaw, C::None, false, true, C::None, false, true},
    {"rw2", "image/x-panasonic-rw2", kRaw, C::None, false, false, C::None, false, true},
    {"srw", "", kRaw, C::None, false, false, C::None, false, false},
    {"svg", "image/svg+xml", kNone, C::None, false, false, C::None, false, false},
    {"tif", "image/tiff", kImage, C::Tiff, false, true, C::Tiff, true, false},
    {"tiff", "image/tiff", kImage, C::Tiff, false, true, C::Tiff, true, false},
    {"ts", "video/mp2t", kNone, C::None, false, false, C::None, false, false},
    {"txt", "text/plain", kNone, C::None, false, false, C::None, false, false},
    {"wav", "audio/wav", kNone, C::None, false, false, C::None, false, false},
    {"webm", "video/webm", kVideo, C::None, true, true, C::None, false, true},
    {"webp", "image/webp", kImage, C::Webp, false, true, C::Webp, true, false},
    {"wmv", "video/x-ms-wmv", kVideo, C::None, true, false, C::None, false, true},
    {"xml", "text/xml", kNone, C::None, false, false, C::None, false, false},
    {"zip", "application/zip", kNone, C::None, false, false, C::None, false, false},
};

// Compares each row with the one before it. The strict "<" also rejects duplicates: a second "jpg"
// row would fail, as "jpg" < "jpg" is false. Order is by character code, so digits come before
// letters and a prefix before the longer word ("tif", then "tiff"). A new "aiff" row would go
// between "aac" and "arw".
constexpr bool sorted_unique() {
  for (std::size_t i = 1; i < std::size(kTable); ++i)
    if (!(kTable[i - 1].ext < kTable[i].ext)) return false;
  return true;
}
// Stops the build on a misplaced row; at run time the search could miss rows that are in the
// table, with no error.
static_assert(sorted_unique(), "the extension table must stay sorted for the binary search");

constexpr std::string_view kOctetStream = "application/octet-stream";

// Text is valid when lossy_utf8 returns it unchanged.
bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

}  // namespace

// Matches exact bytes, so the caller must lower the case first: "JPG" sorts before "aac", the
// search stops there, and the result is nullptr. Empty text finds nothing either.
const MediaFormat* media_format(std::string_view lower_ext) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), lower_ext,
                             [](const MediaFormat& row, std::string_view key) { return row.ext < key; });
  // lower_bound gives the first row not less than the key, which need not be equal: "jpx" lands on
  // "js". A key after "zip" lands on the end, so that test must come before the row is read.
  if (it != std::end(kTable) && it->ext == lower_ext) return &*it;
  return nullptr;
}

// Lets a caller read the fields without a null test. A caller that must tell an unlisted extension
// from a listed one needs media_format instead, or can check whether `ext` is empty.
const MediaFormat& format_of(std::string_view lower_ext) {
  // Static, because a reference to it is returned. Its fields take the defaults of MediaFormat, so
  // a field added there needs a default that suits an unknown extension.
  static constexpr MediaFormat kUnknown{};
  const MediaFormat* row = media_format(lower_ext);
  return row ? *row : kUnknown;
}

std::string_view mime_for_extension(std::string_view ext) {
  // The lowered copy lives only to the end of this statement. That is enough, because `row` points
  // into the table and not at the key.
  const MediaFormat* row = media_format(ascii_lower(std::string(ext)));
  // A row may exist without a type: "flv" and "srw" are listed with an empty one and fall through
  // to the general type, as an unlisted extension does.
  if (row && !row->mime.empty()) return row->mime;
  return kOctetStream;
}

// Looks at the name alone and never opens the file. Only the last extension counts: "a/b.tar.gz"
// is looked up as "gz" and gives "application/gzip".
std::string_view mime_for_path(const std::filesystem::path& path) {
  // Kept in a local string because `ext` below is a view into it. The returned view refers to the
  // table or to kOctetStream, so it outlives this string.
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension: ".png" gives the general
  // type, while "a.png" gives "image/png".
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  // A name that ends in a dot, such as "photo.", leaves an empty extension. The UTF-8 check covers
  // the extension only, so invalid bytes earlier in the name do not change the result.
  if (ext.empty() || !valid_utf8(ext)) return kOctetStream;
  return mime_for_extension(ext);
}

}  // namespace glimmerdeck::util
