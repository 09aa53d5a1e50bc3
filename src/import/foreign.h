#pragma once
// What the importers of other programs' libraries share: finding the photo
// the folder scan made of a file the foreign library names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "db/connection.h"

namespace glimmerdeck::import {

// The path the folder scan stores for `file` in `folder` below `base`, joined
// as its walk joins: `base`, each non-empty "/"-separated component of
// `folder`, then `file`. Nothing when a component of `folder` is "." or "..",
// or `file` is empty, "." or "..", or holds a "/": the walk never forms such
// a path below `base`.
std::optional<std::filesystem::path> foreign_media_path(const std::filesystem::path& base, std::string_view folder,
                                                        std::string_view file);

// The library's own photo (not a virtual copy) stored at exactly `path`,
// compared by its bytes; nothing when there is none or the lookup fails.
std::optional<std::int64_t> photo_at_path(db::Connection& conn, std::int64_t library_id,
                                          const std::filesystem::path& path);

}  // namespace glimmerdeck::import
