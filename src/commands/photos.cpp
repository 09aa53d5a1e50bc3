// Wrappers of the photo listing, per-photo mark and statistics commands.
#include "commands/photo_records.h"
#include "commands/registry.h"
#include "queries/flags.h"
#include "queries/listing.h"
#include "queries/stats.h"

namespace glimmerdeck::commands {

namespace {
// Registers the commands that list photos, mark them and report statistics. The listing commands
// share filter_arg, which reads the "filter" argument with the record reader of photo_records, and
// then query through the read pool without taking the main connection's lock. The mark commands
// and the statistics lock the main connection instead. Replies that carry full or reduced photo
// records are written straight to text, while ids, counts, single photos and statistics go out as
// JSON values.
queries::PhotoFilter filter_arg(const auto& args) { return args.record("filter"_key, read_photo_filter_value); }
}  // namespace

void register_photos_commands(Registry& r) {
  r.add<"query_photos">([](Context& ctx, const auto& args) -> Reply {
    auto filter = filter_arg(args);
    // write_photos produces the finished JSON text, so a long listing never has to exist as a JSON
    // tree as well.
    return Reply::text(queries::write_photos(queries::query_photos(*ctx.state.read_pool, filter)));
  });
  r.add<"query_photos_mini">([](Context& ctx, const auto& args) -> Reply {
    auto filter = filter_arg(args);
    return Reply::text(queries::write_photo_minis(queries::query_photos_mini(*ctx.state.read_pool, filter)));
  });
  r.add<"query_photo_ids">([](Context& ctx, const auto& args) -> Json {
    auto filter = filter_arg(args);
    return queries::query_photo_ids(*ctx.state.read_pool, filter);
  });
  r.add<"count_photos">([](Context& ctx, const auto& args) -> Json {
    auto filter = filter_arg(args);
    return queries::count_photos(*ctx.state.read_pool, filter);
  });
  r.add<"query_photos_page">([](Context& ctx, const auto& args) -> Reply {
    auto filter = filter_arg(args);
    auto cursor = args.opt_record("cursor"_key, read_photo_cursor_value);
    // Both the cursor and the page size may be left out; they are passed on as empty optionals, so
    // no default is chosen here.
    auto page_size = args.opt_i64("pageSize"_key);
    return Reply::text(queries::write_photo_page(queries::query_photos_page(*ctx.state.read_pool, filter, cursor, page_size)));
  });
  r.add<"get_photo">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    // One photo is small enough to go through a JSON value, unlike the list in get_photos.
    return queries::photo_json(queries::get_photo(*ctx.state.read_pool, id));
  });
  r.add<"get_photos">([](Context& ctx, const auto& args) -> Reply {
    auto ids = args.i64_list("ids"_key);
    return Reply::text(queries::write_photos(queries::get_photos(*ctx.state.read_pool, ids)));
  });

  r.add<"set_favorite">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto value = args.boolean("value"_key);
    // The lock is taken after both arguments have been read, so a bad argument never makes other
    // commands wait.
    auto conn = ctx.state.db->lock();
    queries::set_favorite(*conn, id, value);
    return nullptr;
  });
  r.add<"set_hidden">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto value = args.boolean("value"_key);
    auto conn = ctx.state.db->lock();
    queries::set_hidden(*conn, id, value);
    return nullptr;
  });
  r.add<"set_color_label">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    // The label is optional and an empty one is passed on as such, whereas set_rating and set_flag
    // insist on a number.
    auto value = args.opt_i32("value"_key);
    auto conn = ctx.state.db->lock();
    queries::set_color_label(*conn, id, value);
    return nullptr;
  });
  r.add<"set_rating">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    auto rating = args.i32("rating"_key);
    auto conn = ctx.state.db->lock();
    // The whole id list is handled in one call under one lock, so no other user of this connection
    // can come in between two photos of the list.
    queries::set_rating(*conn, ids, rating);
    return nullptr;
  });
  r.add<"set_flag">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    auto flag = args.i32("flag"_key);
    auto conn = ctx.state.db->lock();
    queries::set_flag(*conn, ids, flag);
    return nullptr;
  });

  r.add<"get_stats">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    // The statistics are both gathered and converted while the lock is held, since `conn` lives
    // until the handler returns.
    return queries::stats_json(queries::get_stats(*conn));
  });
}

}  // namespace glimmerdeck::commands
