#pragma once
// The standard table of MIME types by file extension.
#include <filesystem>
#include <string_view>

namespace glimmerdeck::util {

// The type registered for an extension (without the dot, any case);
// "application/octet-stream" when the table does not list it.
std::string_view mime_for_extension(std::string_view ext);
// The type for a file name's extension (text after the last "."); a name
// without one, or with one that is not UTF-8, gives "application/octet-stream".
std::string_view mime_for_path(const std::filesystem::path& path);

}  // namespace glimmerdeck::util
