// Wrappers of the thumbnail commands and of the cache cap and disk usage.
#include "commands/registry.h"
#include "thumbnails/cache.h"
#include "thumbnails/service.h"
#include "thumbnails/thumbnails.h"
#include "util/text.h"

namespace glimmerdeck::commands {

// Each command reads its arguments by key, forwards to the thumbnails module and turns the result
// into Json. Only the two cap accessors lock the database here; the other commands hand over the
// state, or just the thumbnails root, and take no lock themselves.
void register_thumbnails_commands(Registry& r) {
  r.add<"get_thumbnail">([](Context& ctx, const auto& args) -> Json {
    std::int64_t photo_id = args.i64("photoId"_key);
    std::string size_key = args.str("sizeKey"_key);
    return util::path_text(thumbnails::get_thumbnail(ctx.state, photo_id, size_key));
  });
  r.add<"ensure_thumbnails_batch">([](Context& ctx, const auto& args) -> Json {
    std::vector<std::int64_t> ids = args.i64_list("photoIds"_key);
    std::string size_key = args.str("sizeKey"_key);
    return thumbnails::ensure_thumbnails_batch(ctx.state, ids, size_key);
  });
  r.add<"rebake_all_thumbnails">([](Context& ctx, const auto&) -> Json {
    return thumbnails::rebake_all_thumbnails(ctx.state.thumbs_root);
  });
  r.add<"get_thumbs_root">([](Context& ctx, const auto&) -> Json { return util::path_text(ctx.state.thumbs_root); });

  r.add<"perf_cache_set_cap">([](Context& ctx, const auto& args) -> Json {
    std::uint64_t cap_mb = args.u64("capMb"_key);
    // The argument is read before this lock is taken, and the lock lasts until the lambda returns,
    // so the cap is written entirely under it.
    auto conn = ctx.state.db->lock();
    thumbnails::cache_set_cap(*conn, cap_mb);
    return nullptr;
  });
  r.add<"perf_cache_get_cap">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return thumbnails::cache_get_cap(*conn);
  });
  r.add<"perf_cache_enforce_cap">([](Context& ctx, const auto& args) -> Json {
    // The cap may be left out: the empty optional is passed on unchanged, so cache_enforce_cap
    // decides what applies then.
    std::optional<std::uint64_t> cap_mb = args.opt_u64("capMb"_key);
    return thumbnails::cache_enforce_cap(ctx.state, cap_mb);
  });
  r.add<"perf_cache_clear">([](Context& ctx, const auto&) -> Json {
    thumbnails::cache_clear(ctx.state);
    return nullptr;
  });
  r.add<"perf_disk_usage">([](Context& ctx, const auto&) -> Json {
    // Measuring and formatting are separate steps; only the second fixes the shape of the answer.
    return thumbnails::disk_usage_json(thumbnails::disk_usage(ctx.state));
  });
}

}  // namespace glimmerdeck::commands
