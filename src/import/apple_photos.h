#pragma once
// Import of an Apple Photos library folder: the folder scan of its originals,
// then each asset's favourite mark, title and caption onto the photo of its
// file, and the library's titled albums as manual albums.
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "db/connection.h"
#include "import/scanner.h"

namespace glimmerdeck::import {

struct AppleImportResult {
  std::uint64_t photos_imported = 0;
  std::uint64_t albums_created = 0;
  std::uint64_t favorites_marked = 0;
  std::uint64_t captions_set = 0;
  nlohmann::ordered_json to_json() const;
};

// Throws AppError: NotFound without originals, scan errors unchanged, Other
// when the library database cannot be opened or read, Db for writes.
AppleImportResult import_apple_photos_library(core::EventSink& events, const db::DbHandle& db,
                                              std::int64_t library_id, const std::filesystem::path& library,
                                              const ScanHooks& hooks = {});

}  // namespace glimmerdeck::import
