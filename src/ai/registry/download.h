#pragma once
// Model downloads over HTTPS with progress events, bounded in size and in
// silence. The body streams into the atomic writer's temporary beside the
// final file, hashed on the way, and is flushed and renamed into place only
// when complete, its digest matches (when one is known) and it opens as its
// kind: a file that does not work never replaces one that does.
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
// No model we list comes near this; the catalogue's sizes are rounded and
// real files exceed them, so they bound nothing.
inline constexpr std::uint64_t kModelBodyCap = 4ull << 30;

// Bounds of one download. A body that passes the smaller of `max_bytes` and
// the free space of the models folder's disk, or a stretch of `stall`
// without a byte, ends it; `total` is the outer bound.
struct ModelDownloadLimits {
  std::chrono::milliseconds stall{std::chrono::seconds(120)};
  std::chrono::milliseconds total{std::chrono::seconds(kDownloadTimeoutSeconds)};
  std::uint64_t max_bytes = kModelBodyCap;
};

// The body bound of a download into `folder`: the smaller of `max_bytes`
// and the free space of the folder's disk (max_bytes when that is unknown).
std::uint64_t model_body_cap(const std::filesystem::path& folder, std::uint64_t max_bytes = kModelBodyCap);

// Throws AppError Other "{file} is not usable: {why}" unless the downloaded
// file at `path` opens as its kind, told by the final name: an ".onnx" model
// loads in ONNX Runtime and, for a catalogue model, takes the inputs and gives
// the outputs its feature uses (model_kinds.h); a ".json" file parses as
// JSON, a ".txt" file is UTF-8 text. Other names are not checked. The
// message names `filename`, never `path`.
void check_model_file(const std::filesystem::path& path, const std::string& filename);

// Emits {id, got, total} ("total" null when none was declared); a failure to
// emit is ignored.
void emit_model_progress(core::EventSink& events, std::string_view id, std::uint64_t got,
                         std::optional<std::uint64_t> total);

// Downloads the registry row `id` into `folder`; returns the final path.
// Errors (AppError): Invalid "unknown model id: {}"; Other "mkdir: {}",
// "client: {}", "GET {url}: {}", "{url} returned HTTP {status}",
// "create {file}: {}", "read: {}" (also a body past the bound, a length
// declared past it, refused before the body, or a stall), "write: {}", "rename: {}",
// "SHA-256 mismatch for {file}: expected {} got {}", "{file} is not
// usable: {}". No failure leaves a new file behind or touches the installed one.
std::filesystem::path download_model(std::string_view id, const std::filesystem::path& folder,
                                     core::EventSink& events);
// The same for a given row (tests inject rows with a digest).
std::filesystem::path download_model_row(const ModelEntry& row, const std::filesystem::path& folder,
                                         core::EventSink& events, const ModelDownloadLimits& limits = {});

}  // namespace glimmerdeck::ai
