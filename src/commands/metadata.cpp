// Wrappers of the metadata commands: sidecars, caption/date/place edits, the
// EXIF and place views, batch rename, custom fields, templates and geocoding.
#include "commands/registry.h"
#include "metadata/custom_fields.h"
#include "metadata/edits.h"
#include "metadata/geocoder.h"
#include "metadata/rename.h"
#include "metadata/xmp.h"

namespace glimmerdeck::commands {

namespace {

// Object (keywords required) or an array of exactly its five fields.
metadata::XmpData read_xmp_data_value(const nlohmann::json& value) {
  // The number must equal the count of names in the list below, because it fixes the length of the
  // array form.
  check_record_shape(value, "XmpData", 5);
  RecordReader r(value, {"title", "description", "keywords", "rating", "headline"});
  metadata::XmpData d;
  d.title = r.opt_str("title");
  d.description = r.opt_str("description");
  // Read as optional and then enforced by hand: an empty list is valid, while an absent one
  // throws.
  auto keywords = r.opt_str_list("keywords");
  if (!keywords) throw ValueError("missing field `keywords`");
  d.keywords = std::move(*keywords);
  d.rating = r.opt_i32("rating");
  d.headline = r.opt_str("headline");
  return d;
}

// Object, or an array of at most three fields (missing ones absent).
metadata::MetadataPatch read_metadata_patch_value(const nlohmann::json& value) {
  RecordReader r(value, {"caption", "title", "description"});
  // The values fill the patch by position and all have the same type, so a swapped pair would
  // still compile and store the text under the wrong field. Braces evaluate left to right, so the
  // caption's error is reported first.
  return {r.opt_str("caption"), r.opt_str("title"), r.opt_str("description")};
}

}  // namespace

// Arguments are read before the connection is locked, so a rejected call never holds it. The
// sidecar commands and `geocode` use no database at all, and `get_exif` uses the read pool.
void register_metadata_commands(Registry& r) {
  r.add<"write_xmp_sidecar">([](Context&, const auto& args) -> Json {
    // `output` gives the destination that the path gate has already put through its guard; the
    // wrapper does not check it again.
    auto path = args.output("path"_key);
    // The record is read in full before the file is written, so malformed data throws while the
    // existing sidecar is still untouched.
    auto data = args.record("data"_key, read_xmp_data_value);
    metadata::write_xmp_file(path, data);
    return nullptr;
  });
  r.add<"read_xmp_sidecar">([](Context&, const auto& args) -> Json {
    // The file was opened and checked by the path gate before this; only its path is passed to the
    // reader.
    auto path = args.input("path"_key).path;
    return metadata::xmp_data_json(metadata::read_xmp_file(path));
  });

  r.add<"set_metadata">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto patch = args.record("patch"_key, read_metadata_patch_value);
    auto conn = ctx.state.db->lock();
    metadata::set_metadata(*conn, id, patch);
    return nullptr;
  });
  r.add<"set_capture_date">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    // Passed on as text; the handler does not parse the date, so the check of its form is left to
    // `set_capture_date`.
    auto iso_dt = args.str("isoDt"_key);
    auto conn = ctx.state.db->lock();
    metadata::set_capture_date(*conn, ids, iso_dt);
    return nullptr;
  });
  r.add<"shift_capture_date">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    // Signed, so a negative number reaches the shift as well: -90 stands for an hour and a half in
    // the other direction from 90.
    auto minutes = args.i64("minutes"_key);
    auto conn = ctx.state.db->lock();
    metadata::shift_capture_date(*conn, ids, minutes);
    return nullptr;
  });
  r.add<"set_gps">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    auto lat = args.f64("lat"_key);
    auto lng = args.f64("lng"_key);
    auto conn = ctx.state.db->lock();
    // One pair of coordinates goes to the whole list of photos, in a single call under a single
    // lock.
    metadata::set_gps(*conn, ids, lat, lng);
    return nullptr;
  });
  r.add<"geocode_and_save">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto lat = args.f64("lat"_key);
    auto lng = args.f64("lng"_key);
    auto conn = ctx.state.db->lock();
    // Runs entirely under the lock, the lookup of the place included, in contrast to `geocode`
    // below, which stores nothing and takes no connection.
    metadata::geocode_and_save(*conn, id, lat, lng);
    return nullptr;
  });
  r.add<"get_location">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    auto loc = metadata::get_location(*conn, id);
    // A photo without a location answers null, which callers must tell apart from a failed call.
    return loc ? metadata::photo_location_json(*loc) : Json(nullptr);
  });
  r.add<"get_exif">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    // The pool is passed instead of a locked connection, so this view does not queue behind
    // commands that hold the main one.
    return metadata::exif_info_json(metadata::get_exif(*ctx.state.read_pool, id));
  });
  r.add<"geocode">([](Context&, const auto& args) -> Json {
    auto lat = args.f64("lat"_key);
    auto lng = args.f64("lng"_key);
    auto place = metadata::reverse_geocode(lat, lng);
    // No place found for the coordinates is a normal result and answers null.
    return place ? metadata::geocode_result_json(*place) : Json(nullptr);
  });

  r.add<"batch_rename">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    auto pattern = args.str("pattern"_key);
    auto conn = ctx.state.db->lock();
    // The lock covers the renaming of the whole list, so a long batch keeps other users of the
    // connection waiting.
    return metadata::rename_photos_by_pattern(*conn, ids, pattern);
  });

  r.add<"set_custom_metadata">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto key = args.str("key"_key);
    auto value = args.str("value"_key);
    auto conn = ctx.state.db->lock();
    metadata::upsert_custom_metadata(*conn, id, key, value);
    return nullptr;
  });
  r.add<"list_custom_metadata">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    // Started as an array because a default `Json` is null: a photo with no custom fields must
    // answer [], not null.
    Json out = Json::array();
    for (const auto& e : metadata::list_custom_metadata(*conn, id)) out.push_back(metadata::custom_metadata_entry_json(e));
    return out;
  });
  r.add<"delete_custom_metadata">([](Context& ctx, const auto& args) -> Json {
    // Identifies the entry to delete, not the photo, which the two commands above call `photoId`.
    auto id = args.i64("id"_key);
    auto conn = ctx.state.db->lock();
    metadata::delete_custom_metadata(*conn, id);
    return nullptr;
  });
  r.add<"template_create">([](Context& ctx, const auto& args) -> Json {
    auto name = args.str("name"_key);
    auto fields = args.str("fieldsJson"_key);
    auto conn = ctx.state.db->lock();
    return metadata::create_metadata_template(*conn, name, fields);
  });
  r.add<"template_list">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    // An explicit array again, so that having no templates answers [].
    Json out = Json::array();
    for (const auto& t : metadata::list_metadata_templates(*conn)) out.push_back(metadata::metadata_template_json(t));
    return out;
  });
  r.add<"template_apply">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("photoIds"_key);
    // The fields come as text, not as a template id, so the handler reads no stored template. What
    // is applied is what the caller sent, even if the template has changed or been deleted since
    // it was listed.
    auto fields = args.str("fieldsJson"_key);
    auto conn = ctx.state.db->lock();
    return metadata::apply_metadata_fields(*conn, ids, fields);
  });
  r.add<"template_delete">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    auto conn = ctx.state.db->lock();
    metadata::delete_metadata_template(*conn, id);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
