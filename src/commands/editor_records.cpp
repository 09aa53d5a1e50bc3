// Wrappers of the edit version, snapshot, virtual copy and preset commands.
#include "commands/registry.h"
#include "presets/presets.h"
#include "versions/edit_versions.h"
#include "versions/snapshots.h"
#include "versions/virtual_copies.h"

namespace glimmerdeck::commands {

// Handlers here read their arguments first and lock the shared connection second, so a bad
// argument throws before the lock is taken. The guard `conn` lives to the end of the lambda, so
// the query and the building of its reply both run under the lock.
void register_editor_records_commands(Registry& r) {
  r.add<"save_edit">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto params = args.str("paramsJson"_key);
    auto conn = ctx.state.db->lock();
    return versions::save_edit(*conn, photo_id, params);
  });
  r.add<"revert_edits">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    versions::revert_edits(*conn, photo_id);
    // A null `Json` is the reply of a command that has nothing to return; failures leave as
    // exceptions instead.
    return nullptr;
  });
  r.add<"get_latest_edit">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    auto v = versions::get_latest_edit(*conn, photo_id);
    // An empty result is an ordinary answer: the caller gets null, not an error. `Json(nullptr)`
    // spells out the type so that the conditional has a `Json` on this side.
    return v ? versions::edit_version_json(*v) : Json(nullptr);
  });
  r.add<"edits_copy_paste">([](Context& ctx, const auto& args) -> Json {
    auto source = args.i64("sourceId"_key);
    auto targets = args.i64_list("targetIds"_key);
    auto conn = ctx.state.db->lock();
    // The whole list of targets is handled in one call under one lock, so other commands that need
    // this connection wait until the last target is done.
    return versions::edits_copy_paste(*conn, source, targets);
  });
  r.add<"preset_apply_to_photos">([](Context& ctx, const auto& args) -> Json {
    // The parameters arrive as text in the call, not as a preset id, so the handler looks up no
    // stored preset and the set applied need not have been saved.
    auto params = args.str("presetParamsJson"_key);
    auto ids = args.i64_list("photoIds"_key);
    auto conn = ctx.state.db->lock();
    return versions::preset_apply_to_photos(*conn, params, ids);
  });

  r.add<"snapshot_save">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto name = args.str("name"_key);
    auto params = args.str("paramsJson"_key);
    auto conn = ctx.state.db->lock();
    return versions::snapshot_save(*conn, photo_id, name, params);
  });
  r.add<"snapshot_list">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    // Both calls finish before `conn` is released, since the guard is destroyed only after the
    // return value has been built.
    return versions::edit_snapshots_json(versions::snapshot_list(*conn, photo_id));
  });
  r.add<"snapshot_delete">([](Context& ctx, const auto& args) -> Json {
    // This `id` names the snapshot itself, whereas saving and listing take the `photoId` it
    // belongs to.
    auto id = args.i64("id"_key);
    auto conn = ctx.state.db->lock();
    versions::snapshot_delete(*conn, id);
    return nullptr;
  });
  r.add<"virtual_copy_create">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    // The label may be left out; the handler picks no default and passes the absent value on.
    auto label = args.opt_str("label"_key);
    auto conn = ctx.state.db->lock();
    return versions::virtual_copy_create(*conn, photo_id, label);
  });
  r.add<"virtual_copy_list">([](Context& ctx, const auto& args) -> Json {
    auto photo_id = args.i64("photoId"_key);
    auto conn = ctx.state.db->lock();
    // Copies are written by the general photo serializer, which other commands such as
    // `on_this_day` use too, so a change to that JSON form also changes this reply.
    return queries::photos_json(versions::virtual_copy_list(*conn, photo_id));
  });

  r.add<"preset_list">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return presets::edit_presets_json(presets::preset_list(*conn));
  });
  r.add<"preset_create">([](Context& ctx, const auto& args) -> Json {
    auto name = args.str("name"_key);
    // Only the category is optional here; a missing name or `paramsJson` fails before the lock is
    // taken.
    auto category = args.opt_str("category"_key);
    auto params = args.str("paramsJson"_key);
    auto conn = ctx.state.db->lock();
    return presets::preset_create(*conn, name, category, params);
  });
  r.add<"preset_rename">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    auto name = args.str("name"_key);
    auto conn = ctx.state.db->lock();
    presets::preset_rename(*conn, id, name);
    return nullptr;
  });
  r.add<"preset_delete">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("id"_key);
    auto conn = ctx.state.db->lock();
    presets::preset_delete(*conn, id);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
