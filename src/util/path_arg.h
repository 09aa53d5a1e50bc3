#pragma once
// The one form a path given as an argument takes before anything walks,
// opens or stores it.
#include <filesystem>
#include <string>
#include <string_view>

namespace glimmerdeck::util {

// `text` made absolute against `base` (itself absolute) and lexically normal:
// "." and ".." segments, repeated separators and a trailing separator are
// removed ("/" stays "/"; ".." above the root stays at the root). Symlinks are
// not resolved, so the result names the file by the same route a folder walk
// takes. Empty text gives empty text (the caller decides whether an empty
// path means anything). Throws AppError Invalid when `text` holds a NUL byte:
// such a path names no file, and the system calls would cut it short.
std::string normal_path(std::string_view text, const std::filesystem::path& base);
// The same against the process's current directory.
std::string normal_path(std::string_view text);
// `p` made absolute against the current directory and lexically normal, for
// comparing paths that were not read as arguments; `p` itself made normal
// when the current directory cannot be read. Symlinks are not resolved.
std::filesystem::path absolute_normal(const std::filesystem::path& p);

}  // namespace glimmerdeck::util
