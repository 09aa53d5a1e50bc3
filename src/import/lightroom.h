#pragma once
// Import of a Lightroom catalogue: the folder scan of the photos root, then
// each image's rating, pick state and caption onto the photo of its file.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "db/connection.h"
#include "import/scanner.h"

namespace glimmerdeck::import {

struct LightroomImportResult {
  std::uint64_t photos_imported = 0;
  std::uint64_t ratings_set = 0;
  std::uint64_t flags_set = 0;
  std::uint64_t keywords_imported = 0;  // keywords are not imported
  nlohmann::ordered_json to_json() const;
};

// `photos_root`, when given, is scanned instead of the catalogue's own root.
// Throws AppError: NotFound for a missing catalogue, Invalid without a root,
// Other when the catalogue cannot be opened or read, scan errors unchanged,
// Db for writes.
LightroomImportResult import_lightroom_catalog(core::EventSink& events, const db::DbHandle& db,
                                               std::int64_t library_id, const std::filesystem::path& catalog,
                                               const std::optional<std::filesystem::path>& photos_root,
                                               const ScanHooks& hooks = {});

}  // namespace glimmerdeck::import
