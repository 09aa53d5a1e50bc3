#pragma once
// The model registry (the fixed catalogue of downloadable model files), the
// models folder in its three senses, and the model-management commands.
//
// Configured folder: the setting `ai.models_dir` when present and not empty
// (used unchanged). Default folder: `models` inside the data folder.
// Effective folder: the configured one, else the default one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::ai {

struct ModelEntry {
  std::string id;
  std::string label;
  std::string group;
  std::string filename;
  std::string url;
  std::string sha256;  // expected digest in hex; empty: not compared
  std::vector<std::string> uses;
  std::uint32_t size_mb = 0;
};

// The nine rows, in listing order.
const std::vector<ModelEntry>& model_registry();
// The row whose id matches exactly (letter case counts), or null.
const ModelEntry* find_model(std::string_view id);

// Where a row is downloaded from: its url, with scheme and host replaced by
// GLIMMERDECK_MODEL_BASE_URL when that is an https origin or an http origin
// on a loopback host (any other value is ignored with a warning).
std::string model_download_url(const ModelEntry& row);

// `models` in the data folder (the temporary folder when the data folder
// cannot be resolved); created with its parents, failures ignored.
std::filesystem::path default_models_dir();
// The configured folder; none when the setting is missing, NULL, empty or unreadable.
std::optional<std::filesystem::path> configured_models_dir(db::Connection& conn);
// The configured folder, else default_models_dir() (which creates it).
std::filesystem::path effective_models_dir(db::Connection& conn);

// Folder joined with the file name when the folder is given and the file's
// metadata can be read; none otherwise.
std::optional<std::filesystem::path> model_file_path(const std::optional<std::filesystem::path>& dir,
                                                     std::string_view file_name);
bool model_file_exists(const std::optional<std::filesystem::path>& dir, std::string_view file_name);

// ai_models_list: one object per row {id, label, group, filename, size_mb,
// url, installed, bytes_on_disk}; installed when the file has bytes. Never fails.
Json models_list(db::SharedConnection& db);
// ai_model_remove: deletes the row's file from the effective folder; an absent
// file is success. Throws Invalid "unknown model id: {}", Other "remove: {}".
void model_remove(db::SharedConnection& db, std::string_view id);
// ai_model_download: resolves the effective folder, stores it in the setting
// (errors ignored), downloads without holding the lock, then emits the final
// {id, got 0, total 0, done true} event. Returns the installed file's path.
std::filesystem::path model_download(db::SharedConnection& db, core::EventSink& events, std::string_view id);

}  // namespace glimmerdeck::ai
