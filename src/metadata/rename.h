#pragma once
// Batch rename: new display names (the `filename` column) from one pattern
// with tokens for the old name, a running number, the camera and the capture
// date and time. Files on disk, `path` and the full-text index keep what they had.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/text.h"

namespace glimmerdeck::metadata {

// Stem and suffix of a file name: the extension is the text after the last
// dot when the name holds a dot that is not its first character ("a." has an
// empty extension, ".bashrc" and "README" none); the suffix is "." plus the
// extension, or empty when there is none.
struct NameParts {
  std::string stem;
  std::string suffix;
};
NameParts split_file_name(std::string_view name);

// The inputs of one photo's new name.
struct RenameInputs {
  std::string stem;
  std::string suffix;
  std::int32_t number = 1;
  std::string camera;
  std::optional<util::CivilTime> captured;  // date and time tokens stay literal when absent
};

// Applies the tokens in their fixed order ({name}, {n}, {nn}, {nnn}, {nnnn},
// {camera}, {date:YYYY-MM-DD}, {date:YYYYMMDD}, {time:HHMM}, {time:HHMMSS}),
// each replacing every occurrence left to right in the text so far, then
// appends the suffix unless the text already ends with it.
std::string render_name(std::string_view pattern, const RenameInputs& in);

// Renames each photo in order (the caller holds the main connection's mutex).
// Missing photos and unreadable inputs are skipped without using up a number.
// Returns the number renamed; throws Db when an update fails, keeping the
// names written before it.
std::int64_t rename_photos_by_pattern(db::Connection& conn, const std::vector<std::int64_t>& ids,
                                      std::string_view pattern);

}  // namespace glimmerdeck::metadata
