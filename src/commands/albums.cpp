// Wrappers of the album commands and the smart-album evaluation.
#include "albums/albums.h"
#include "albums/smart_rules.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

void register_albums_commands(Registry& r) {
  r.add("list_albums", [](Context& ctx, const Args&) -> Json {
    auto conn = ctx.state.db->lock();
    return albums::albums_json(albums::list_albums(*conn));
  });
  r.add("create_album", [](Context& ctx, const Args& args) -> Json {
    auto name = args.str("name");
    auto kind = args.opt_str("kind");
    auto rule_json = args.opt_str("ruleJson");
    auto parent_id = args.opt_i64("parentId");
    auto conn = ctx.state.db->lock();
    return albums::create_album(*conn, name, kind, rule_json, parent_id);
  });
  r.add("rename_album", [](Context& ctx, const Args& args) -> Json {
    auto id = args.i64("id");
    auto name = args.str("name");
    auto conn = ctx.state.db->lock();
    albums::rename_album(*conn, id, name);
    return nullptr;
  });
  r.add("delete_album", [](Context& ctx, const Args& args) -> Json {
    auto id = args.i64("id");
    auto conn = ctx.state.db->lock();
    albums::delete_album(*conn, id);
    return nullptr;
  });
  r.add("add_to_album", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto photo_ids = args.i64_list("photoIds");
    auto conn = ctx.state.db->lock();
    albums::add_to_album(*conn, album_id, photo_ids);
    return nullptr;
  });
  r.add("remove_from_album", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto photo_ids = args.i64_list("photoIds");
    auto conn = ctx.state.db->lock();
    albums::remove_from_album(*conn, album_id, photo_ids);
    return nullptr;
  });
  r.add("reorder_album_photos", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto photo_ids = args.i64_list("photoIds");
    auto conn = ctx.state.db->lock();
    albums::reorder_album_photos(*conn, album_id, photo_ids);
    return nullptr;
  });
  r.add("set_album_cover", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto photo_id = args.opt_i64("photoId");
    auto conn = ctx.state.db->lock();
    albums::set_album_cover(*conn, album_id, photo_id);
    return nullptr;
  });
  r.add("set_album_sort", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto mode = args.str("mode");
    auto conn = ctx.state.db->lock();
    albums::set_album_sort(*conn, album_id, mode);
    return nullptr;
  });
  r.add("set_album_location", [](Context& ctx, const Args& args) -> Json {
    auto id = args.i64("id");
    auto lat = args.opt_f64("geoLat");
    auto lng = args.opt_f64("geoLng");
    auto label = args.opt_str("geoLabel");
    auto conn = ctx.state.db->lock();
    albums::set_album_location(*conn, id, lat, lng, label);
    return nullptr;
  });
  r.add("evaluate_smart_album", [](Context& ctx, const Args& args) -> Json {
    auto album_id = args.i64("albumId");
    auto limit = args.opt_i64("limit");
    auto offset = args.opt_i64("offset");
    auto conn = ctx.state.db->lock();
    return queries::photos_json(albums::evaluate_smart_album(*conn, album_id, limit, offset));
  });
}

}  // namespace glimmerdeck::commands
