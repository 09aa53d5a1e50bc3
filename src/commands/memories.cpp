// Wrappers of the memory commands.
#include "commands/registry.h"
#include "memories/memories.h"

namespace glimmerdeck::commands {

namespace {

// A Memory handed back by the front end: every field is required.
memories::Memory read_memory_value(const nlohmann::json& v) {
  RecordReader r(v, {"id", "kind", "title", "subtitle", "date", "photo_ids", "cover_photo_id"});
  memories::Memory m;
  m.id = r.str("id");
  m.kind = r.str("kind");
  m.title = r.str("title");
  m.subtitle = r.str("subtitle");
  m.date = r.str("date");
  // The list reader is the optional one, so the required field is enforced by hand. A list that is
  // present but empty passes; only an absent one throws.
  auto ids = r.opt_i64_list("photo_ids");
  if (!ids) throw ValueError("missing field `photo_ids`");
  m.photo_ids = std::move(*ids);
  m.cover_photo_id = r.i64("cover_photo_id");
  return m;
}

}  // namespace

void register_memories_commands(Registry& r) {
  r.add<"get_memories">([](Context& ctx, const auto&) -> Json {
    // The local date is taken once, before waiting for the lock, so a long wait does not change
    // the day asked for.
    const auto today = memories::local_today();
    auto conn = ctx.state.db->lock();
    return memories::memories_json(memories::get_memories(*conn, today));
  });
  r.add<"on_this_day">([](Context& ctx, const auto&) -> Json {
    // Served from the read pool, unlike `get_memories`, so the main connection stays free.
    return queries::photos_json(memories::on_this_day(*ctx.state.read_pool, memories::local_today()));
  });
  r.add<"pin_memory">([](Context& ctx, const auto& args) -> Json {
    // The memory is taken whole from the call, not looked up. It is read before the lock, so a
    // missing field throws without touching the database.
    auto memory = args.record("memory"_key, read_memory_value);
    auto conn = ctx.state.db->lock();
    return memories::pin_memory(*conn, memory);
  });
  r.add<"list_pinned_memories">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return memories::pinned_memories_json(memories::list_pinned_memories(*conn));
  });
  r.add<"unpin_memory">([](Context& ctx, const auto& args) -> Json {
    // An integer, so it is not the memory's own `id`, which `read_memory_value` reads as text.
    auto id = args.i64("id"_key);
    auto conn = ctx.state.db->lock();
    memories::unpin_memory(*conn, id);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
