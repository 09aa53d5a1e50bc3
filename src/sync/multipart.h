#pragma once
// multipart/form-data bodies as the mobile upload sends them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/lan_http.h"

namespace glimmerdeck::sync {

// A part; its content is a view into the body it was parsed from.
struct MultipartView {
  std::string name;                     // Content-Disposition name, "" when none
  std::optional<std::string> filename;  // Content-Disposition filename
  std::string_view data;
};

// The parts between delimiters (`delimiter` is "--" + boundary), in body
// order, their contents left in `body` (valid while it is). Headers end at
// CR LF CR LF; a final part without a closing delimiter runs to the end of
// the body less one CR LF. Never throws.
std::vector<MultipartView> parse_multipart(std::string_view body, std::string_view delimiter);

// A part of a body parsed in place: its content is a range of the body.
struct MultipartRange {
  std::string name;
  std::optional<std::string> filename;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
// As parse_multipart, over a body the server holds (in memory or a file),
// read a piece at a time: memory does not grow with the body. Throws
// AppError Io when the body cannot be read.
std::vector<MultipartRange> parse_multipart(const lan::SpooledBody& body, std::string_view delimiter);

// The boundary of a Content-Type value: the first ";"-piece (trimmed) of at
// least 9 characters beginning with "boundary=", double quotes stripped.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace glimmerdeck::sync
