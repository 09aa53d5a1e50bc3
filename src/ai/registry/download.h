#pragma once
// Model downloads over HTTPS with progress events. The body streams into
// `<file>.partial` beside the final file, hashed on the way, and is renamed
// into place only when complete (and its digest matches, when one is known).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ai/registry/models.h"
#include "core/events.h"

namespace glimmerdeck::ai {

inline constexpr const char* kModelProgressEvent = "ai:model-progress";
inline constexpr std::size_t kDownloadBufferBytes = 262144;
inline constexpr long kDownloadTimeoutSeconds = 1800;
inline constexpr long kDownloadMaxRedirects = 5;

// Emits {id, got, total} ("total" null when none was declared); a failure to
// emit is ignored.
void emit_model_progress(core::EventSink& events, std::string_view id, std::uint64_t got,
                         std::optional<std::uint64_t> total);

// Downloads the registry row `id` into `folder`; returns the final path.
// Errors (AppError): Invalid "unknown model id: {}"; Other "mkdir: {}",
// "client: {}", "GET {url}: {}", "{url} returned HTTP {status}",
// "create {partial}: {}", "read: {}", "write: {}", "rename: {}",
// "SHA-256 mismatch for {file}: expected {} got {}" (partial file deleted).
// Other failures after the partial file exists leave it behind.
std::filesystem::path download_model(std::string_view id, const std::filesystem::path& folder,
                                     core::EventSink& events);
// The same for a given row (tests inject rows with a digest).
std::filesystem::path download_model_row(const ModelEntry& row, const std::filesystem::path& folder,
                                         core::EventSink& events);

}  // namespace glimmerdeck::ai
