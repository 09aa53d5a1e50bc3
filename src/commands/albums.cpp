// Wrappers of the album commands and the smart-album evaluation.
#include "albums/albums.h"
#include "albums/smart_rules.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

// The handlers share one pattern: convert the arguments, lock the connection, call the albums
// function, then answer with its result or with JSON null. Keeping the conversion ahead of the
// lock means a malformed call never holds the connection.
void register_albums_commands(Registry& r) {
  r.add<"list_albums">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return albums::albums_json(albums::list_albums(*conn));
  });
  r.add<"create_album">([](Context& ctx, const auto& args) -> Json {
    auto name = args.str("name"_key);
    // Only the name is required. The other three may be absent or null and arrive in create_album
    // as empty optionals, so any default is chosen there.
    auto kind = args.opt_str("kind"_key);
    auto rule_json = args.opt_str("ruleJson"_key);
    auto parent_id = args.opt_i64("parentId"_key);
    auto conn = ctx.state.db->lock();
    return albums::create_album(*conn, name, kind, rule_json, parent_id);
  });
  r.add<"rename_album">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    auto name = args.str("name"_key);
    auto conn = ctx.state.db->lock();
    albums::rename_album(*conn, id, name);
    return nullptr;
  });
  r.add<"delete_album">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    auto conn = ctx.state.db->lock();
    albums::delete_album(*conn, id);
    return nullptr;
  });
  r.add<"add_to_album">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    // The whole list is converted first, so a single element that is not an integer fails the call
    // before any photo is added.
    auto photo_ids = args.i64_list("photoIds"_key);
    auto conn = ctx.state.db->lock();
    albums::add_to_album(*conn, album_id, photo_ids);
    return nullptr;
  });
  r.add<"remove_from_album">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    auto photo_ids = args.i64_list("photoIds"_key);
    auto conn = ctx.state.db->lock();
    albums::remove_from_album(*conn, album_id, photo_ids);
    return nullptr;
  });
  r.add<"reorder_album_photos">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    // The ids keep the order of the JSON array, repeats included, because the list reader appends
    // them one by one.
    auto photo_ids = args.i64_list("photoIds"_key);
    auto conn = ctx.state.db->lock();
    albums::reorder_album_photos(*conn, album_id, photo_ids);
    return nullptr;
  });
  r.add<"set_album_cover">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    // Optional, so a call with null or without the key still reaches set_album_cover, with an
    // empty value.
    auto photo_id = args.opt_i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    albums::set_album_cover(*conn, album_id, photo_id);
    return nullptr;
  });
  r.add<"set_album_sort">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    // Only the type is checked here; which modes are valid is left to set_album_sort.
    auto mode = args.str("mode"_key);
    auto conn = ctx.state.db->lock();
    albums::set_album_sort(*conn, album_id, mode);
    return nullptr;
  });
  r.add<"set_album_location">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    // The three location values are independent optionals, so one may come without the others. A
    // whole number such as 48 is accepted and read as 48.0.
    auto lat = args.opt_f64("geoLat"_key);
    auto lng = args.opt_f64("geoLng"_key);
    auto label = args.opt_str("geoLabel"_key);
    auto conn = ctx.state.db->lock();
    albums::set_album_location(*conn, id, lat, lng, label);
    return nullptr;
  });
  r.add<"evaluate_smart_album">([](Context& ctx, const auto& args) -> Json {
    auto album_id = args.i64("albumId"_key);
    // Limit and offset are signed and optional; they are passed on as sent, with no default filled
    // in here.
    auto limit = args.opt_i64("limit"_key);
    auto offset = args.opt_i64("offset"_key);
    auto conn = ctx.state.db->lock();
    return queries::photos_json(albums::evaluate_smart_album(*conn, album_id, limit, offset));
  });
}

}  // namespace glimmerdeck::commands
