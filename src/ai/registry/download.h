#pragma once
// Model downloads over HTTPS with progress events, bounded in size and in
// silence. The body streams into the atomic writer's temporary beside the
// final file, hashed on the way, and is flushed and renamed into place only
// when complete (and its digest matches, when one is known).
#include <chrono>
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
inline constexpr std::uint64_t kModelBodyCapWithoutSize = 4ull << 30;

// Bounds of one download. A body that passes model_body_cap, or a stretch
// of `stall` without a byte, ends it; `total` is the outer bound.
struct ModelDownloadLimits {
  std::chrono::milliseconds stall{std::chrono::seconds(120)};
  std::chrono::milliseconds total{std::chrono::seconds(kDownloadTimeoutSeconds)};
};

// Twice the catalogue's size (size_mb MiB), or 4 GiB for a row without one.
std::uint64_t model_body_cap(const ModelEntry& row);

// Emits {id, got, total} ("total" null when none was declared); a failure to
// emit is ignored.
void emit_model_progress(core::EventSink& events, std::string_view id, std::uint64_t got,
                         std::optional<std::uint64_t> total);

// Downloads the registry row `id` into `folder`; returns the final path.
// Errors (AppError): Invalid "unknown model id: {}"; Other "mkdir: {}",
// "client: {}", "GET {url}: {}", "{url} returned HTTP {status}",
// "create {file}: {}", "read: {}" (also a body past the cap or a
// stall), "write: {}", "rename: {}",
// "SHA-256 mismatch for {file}: expected {} got {}". No failure leaves
// a file behind.
std::filesystem::path download_model(std::string_view id, const std::filesystem::path& folder,
                                     core::EventSink& events);
// The same for a given row (tests inject rows with a digest).
std::filesystem::path download_model_row(const ModelEntry& row, const std::filesystem::path& folder,
                                         core::EventSink& events, const ModelDownloadLimits& limits = {});

}  // namespace glimmerdeck::ai
