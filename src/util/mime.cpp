#include "util/mime.h"

#include <algorithm>
#include <string>

#include "util/text.h"

namespace glimmerdeck::util {

namespace {

struct MimeRow {
  std::string_view ext;
  std::string_view type;
};

// Sorted by extension for a binary search. The camera raw rows are the types
// the catalogue stores for them; "srw" is left out on purpose (stored and
// served as application/octet-stream).
constexpr MimeRow kMimeTable[] = {
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"aac", "audio/aac"},
    {"arw", "image/x-sony-arw"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"cr2", "image/x-canon-cr2"},
    {"cr3", "image/x-canon-cr3"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"dng", "image/x-adobe-dng"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mts", "video/mp2t"},
    {"nef", "image/x-nikon-nef"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"orf", "image/x-olympus-orf"},
    {"pdf", "application/pdf"},
    {"pef", "image/x-pentax-pef"},
    {"png", "image/png"},
    {"raf", "image/x-fuji-raf"},
    {"raw", "image/x-panasonic-rw"},
    {"rw2", "image/x-panasonic-rw2"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"txt", "text/plain"},
    {"wav", "audio/wav"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wmv", "video/x-ms-wmv"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
};

constexpr std::string_view kOctetStream = "application/octet-stream";

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

}  // namespace

std::string_view mime_for_extension(std::string_view ext) {
  std::string lower = ascii_lower(std::string(ext));
  auto it = std::lower_bound(std::begin(kMimeTable), std::end(kMimeTable), lower,
                             [](const MimeRow& row, const std::string& key) { return row.ext < key; });
  if (it != std::end(kMimeTable) && it->ext == lower) return it->type;
  return kOctetStream;
}

std::string_view mime_for_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return kOctetStream;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.empty() || !valid_utf8(ext)) return kOctetStream;
  return mime_for_extension(ext);
}

}  // namespace glimmerdeck::util
