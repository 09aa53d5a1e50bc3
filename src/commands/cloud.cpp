// Wrappers of the cloud-source commands.
#include "cloud/oauth.h"
#include "cloud/sync_loop.h"
#include "cloud/sources.h"
#include "commands/registry.h"
#include "queries/libraries.h"

namespace glimmerdeck::commands {

namespace {

// A list that opt_str_list does not give becomes an empty vector, so set_source_filters cannot
// tell a left-out list from an empty one: {"include_albums": ["a1"]} yields one album and no
// folders. These record keys are snake_case, unlike the camelCase argument keys below.
cloud::SyncFilters read_sync_filters(const nlohmann::json& v) {
  RecordReader r(v, {"include_albums", "include_folders"});
  cloud::SyncFilters f;
  f.include_albums = r.opt_str_list("include_albums").value_or(std::vector<std::string>{});
  f.include_folders = r.opt_str_list("include_folders").value_or(std::vector<std::string>{});
  return f;
}

}  // namespace

// The handlers take `const auto& args` because the argument type differs with the command name.
// Those with nothing to report return nullptr, which reaches the caller as JSON null.
void register_cloud_commands(Registry& r) {
  r.add<"create_source">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    const std::string provider = args.str("provider"_key);
    const std::string name = args.str("displayName"_key);
    // The library is checked before anything is created for it. The lock is a temporary that ends
    // with this statement, so this handler does not hold it while create_source runs.
    queries::require_library(*ctx.state.db->lock(), library_id);
    return cloud::create_source(ctx.state, library_id, provider, name);
  });
  r.add<"list_sources">([](Context& ctx, const auto& args) -> Json {
    return cloud::list_sources(ctx.state, args.i64("libraryId"_key));
  });
  r.add<"pause_source">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t id = args.i64("sourceId"_key);
    // The caller sends the wanted state rather than a toggle, so this one command carries both
    // true and false.
    const bool paused = args.boolean("paused"_key);
    cloud::pause_source(ctx.state, id, paused);
    return nullptr;
  });
  r.add<"delete_source">([](Context& ctx, const auto& args) -> Json {
    cloud::delete_source(ctx.state, args.i64("sourceId"_key));
    return nullptr;
  });
  r.add<"list_source_albums">([](Context& ctx, const auto& args) -> Json {
    return cloud::list_source_albums(ctx.state, args.i64("sourceId"_key));
  });
  r.add<"set_source_filters">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t id = args.i64("sourceId"_key);
    const std::string mode = args.str("syncMode"_key);
    // The reader takes only the JSON value, which compiles only while the row's `filters` record
    // names no files.
    const cloud::SyncFilters filters = args.record("filters"_key, read_sync_filters);
    cloud::set_source_filters(ctx.state, id, mode, filters);
    return nullptr;
  });
  r.add<"list_cloud_providers">([](Context&, const auto&) -> Json { return cloud::list_cloud_providers(); });
  r.add<"cancel_sync">([](Context& ctx, const auto& args) -> Json {
    cloud::cancel_sync(ctx.state, args.i64("sourceId"_key));
    return nullptr;
  });
  r.add<"list_provider_credentials">([](Context& ctx, const auto&) -> Json { return cloud::list_provider_credentials(ctx.state); });
  r.add<"save_provider_credentials">([](Context& ctx, const auto& args) -> Json {
    const std::string provider = args.str("provider"_key);
    const std::string client_id = args.str("clientId"_key);
    // An absent redirect stays nullopt and is passed on as such, not turned into an empty string.
    const std::optional<std::string> redirect = args.opt_str("redirectUri"_key);
    cloud::save_provider_credentials(ctx.state, provider, client_id, redirect);
    return nullptr;
  });
  r.add<"delete_provider_credentials">([](Context& ctx, const auto& args) -> Json {
    cloud::delete_provider_credentials(ctx.state, args.str("provider"_key));
    return nullptr;
  });
  r.add<"authenticate_source">([](Context& ctx, const auto& args) -> Json {
    cloud::authenticate_source(ctx.state.db, args.i64("sourceId"_key));
    return nullptr;
  });
  r.add<"start_sync">([](Context& ctx, const auto& args) -> Json {
    const std::int64_t library_id = args.i64("libraryId"_key);
    const std::int64_t source_id = args.i64("sourceId"_key);
    // The reply is null once this returns, so it says nothing about how the sync went.
    cloud::spawn_source_sync(ctx.state, ctx.events, ctx.spawn, library_id, source_id);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
