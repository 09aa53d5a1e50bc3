#pragma once
// Import of a Takeout export: the folder scan, then each JSON sidecar's
// metadata onto the photo of its media file, then one manual album per
// folder name that held such photos.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "file_safety/input_file.h"
#include "core/events.h"
#include "db/connection.h"
#include "import/scanner.h"

namespace glimmerdeck::import {

// What one sidecar carries; absent members were missing or null.
struct SidecarPhoto {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> timestamp;  // photoTakenTime.timestamp, as written
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<bool> favorited;
};

// Strict: a member of the wrong JSON type, a repeated key or a syntax error
// makes the whole sidecar unusable (nothing).
std::optional<SidecarPhoto> parse_sidecar(std::string_view text);

// "%Y-%m-%dT%H:%M:%S" (UTC) of a decimal seconds text with an optional sign;
// nothing for other text, a value beyond 64 bits or outside years 0000-9999.
std::optional<std::string> takeout_time_text(std::string_view timestamp);

// The stem of a side file named "<file>.supplemental-metadata" or a form of
// it cut short ("<file>.supplemental-metad", "<file>.suppl"): "<file>";
// nothing for any other stem.
std::optional<std::string> without_supplemental_suffix(std::string_view stem);

// Sidecars larger than this are passed over like unparsable ones.
inline constexpr std::uintmax_t kMaxSidecarBytes = file_safety::kTakeoutSideFileCap;

struct TakeoutImportResult {
  std::uint64_t photos_imported = 0;
  std::uint64_t metadata_recovered = 0;
  std::uint64_t albums_detected = 0;
  nlohmann::ordered_json to_json() const;
};

// Emits "takeout-progress"; throws AppError (NotFound for an unknown library
// or a path that is not a folder, before any work; scan errors unchanged, Db for writes).
TakeoutImportResult import_takeout_folder(core::EventSink& events, const db::DbHandle& db, std::int64_t library_id,
                                          const std::filesystem::path& folder, const ScanHooks& hooks = {});

}  // namespace glimmerdeck::import
