#pragma once
// multipart/form-data bodies as the mobile upload sends them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The boundary of a Content-Type value: the first ";"-piece (trimmed) of at
// least 9 characters beginning with "boundary=", double quotes stripped.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace glimmerdeck::sync
