#pragma once
// Cloud sources and their commands, and the per-provider app credentials.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/provider.h"
#include "db/connection.h"
#include "app_state/app_state.h"
#include "util/json.h"

namespace glimmerdeck::cloud {

// Compact {"include_albums":[…],"include_folders":[…]}.
std::string write_sync_filters(const SyncFilters& f);
// Strict reading of stored filter text: an object whose two keys are
// optional arrays of texts; a repeated key or a non-text element fails.
// None when the text is not such a record.
std::optional<SyncFilters> parse_sync_filters(std::string_view text);

// Throws Other "unknown provider: {}" for an id outside kProviderIds.
std::int64_t create_source(AppState& state, std::int64_t library_id, std::string_view provider,
                           std::string_view display_name);
// Source records, newest first (ties by id, newest first).
Json list_sources(AppState& state, std::int64_t library_id);
void pause_source(AppState& state, std::int64_t source_id, bool paused);
// Stops a running sync, removes the token entry and the row (cascades).
void delete_source(AppState& state, std::int64_t source_id);
Json list_source_albums(AppState& state, std::int64_t source_id);
void set_source_filters(AppState& state, std::int64_t source_id, std::string_view sync_mode, const SyncFilters& filters);
Json list_cloud_providers();
// Sets and removes the source's cancel flag.
void cancel_sync(AppState& state, std::int64_t source_id);

Json list_provider_credentials(AppState& state);
// `redirect_uri` none: the default loopback redirect.
void save_provider_credentials(AppState& state, std::string_view provider, std::string_view client_id,
                               const std::optional<std::string>& redirect_uri);
void delete_provider_credentials(AppState& state, std::string_view provider);

}  // namespace glimmerdeck::cloud
