#pragma once
// Output names of the folder export: the stem rule, the rename pattern's
// tokens, the extension by output kind, and unique names within one call.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace glimmerdeck::exporting {

// The name without its last extension; a name whose only full stop is its
// first character (".name") is its own stem.
std::string file_stem(std::string_view filename);

// Characters a Windows file name may not hold (\ / : * ? " < > |) become '_'.
std::string sanitize_name_part(std::string_view text);

// The extension of an output of `kind` (lower case: "original", "png",
// "webp", anything else JPEG) for a source at `source_path`.
std::string output_extension(std::string_view kind, std::string_view source_path);

// The pattern with its tokens replaced in order: {name}, {n}, {nn}, {nnn},
// {nnnn}, {camera}, then the date tokens when captured_at has the exact
// "%Y-%m-%dT%H:%M:%S" form; with no captured_at at all the date tokens read
// "undated". `base` and `camera` are sanitised here.
std::string expand_pattern(std::string_view pattern, std::string_view base, std::uint32_t n,
                           std::string_view camera, const std::optional<std::string>& captured_at);

// Throws AppError Invalid when the pattern holds a NUL byte (the file
// system would cut the name short there) or ".." anywhere.
void check_rename_pattern(const std::optional<std::string>& pattern);

// The relative output name of one row: (pattern or stem) "." extension.
// An empty pattern counts as absent. Throws AppError Invalid when the
// pattern fails check_rename_pattern, or the result is absolute, has a ".."
// component or holds a NUL byte.
std::string output_name(const std::optional<std::string>& pattern, std::string_view filename, std::uint32_t n,
                        std::string_view camera, const std::optional<std::string>& captured_at,
                        std::string_view extension);

// Hands out names unique within one call: a name already given becomes
// "{base}_2.{ext}", "{base}_3.{ext}", … (compared without ASCII case, so
// case-insensitive file systems keep every file too).
class UniqueNames {
 public:
  std::string claim(const std::string& name);

 private:
  std::set<std::string> taken_;
};

}  // namespace glimmerdeck::exporting
