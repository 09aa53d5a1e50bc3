#pragma once
// XMP sidecars: a small UTF-8 RDF/XML file beside a photo carrying its title,
// description, rating, headline and keywords for other photo tools. We write
// the document from a fixed template and read any tool's sidecar leniently.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace glimmerdeck::metadata {

struct XmpData {
  std::optional<std::string> title;        // dc:title
  std::optional<std::string> description;  // dc:description
  std::vector<std::string> keywords;       // items of dc:subject
  std::optional<std::int32_t> rating;      // xmp:Rating
  std::optional<std::string> headline;     // photoshop:Headline

  bool operator==(const XmpData&) const = default;
};

// {"title","description","keywords","rating","headline"}, absent values null.
Json xmp_data_json(const XmpData& d);

// "&" → "&amp;" first, then "<" → "&lt;" and ">" → "&gt;"; nothing else.
std::string escape_xml_text(std::string_view text);

// Text that XML 1.0 can carry: invalid UTF-8 becomes U+FFFD, and C0 controls
// other than tab, LF and CR, U+FFFE and U+FFFF are dropped.
std::string xml_safe_text(std::string_view text);

// The whole sidecar document (LF line ends, the last line ended too).
std::string render_xmp(const XmpData& d);

// Writes render_xmp(d) to `path` through a temporary file in the same folder
// and a rename, so an existing sidecar is replaced whole or not at all. The
// folder is not created. Throws AppError Io.
void write_xmp_file(const std::filesystem::path& path, const XmpData& d);

// Reads a sidecar. Throws AppError Other "I/O error: …" when the file cannot
// be read and Other "xml: …" for a malformed document or one that declares
// entities (external entities are never loaded).
XmpData read_xmp_file(const std::filesystem::path& path);
// The parse of read_xmp_file on a document held in memory.
XmpData parse_xmp(std::string_view document);

}  // namespace glimmerdeck::metadata
