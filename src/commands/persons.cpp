// Wrappers of the person commands: list, name, merge, discard, cover face,
// a person's faces and photos, and splitting faces off into a new person.
#include "ai/faces/cluster.h"
#include "ai/faces/persons.h"
#include "commands/registry.h"

namespace glimmerdeck::commands {

// Registers the person commands, each a thin wrapper that reads its arguments by key, locks the
// shared database connection and calls one function of the ai namespace. Arguments are read before
// the lock is taken, so a malformed request fails without holding up other users of the
// connection. Commands that change a person reply with null, while the listing, split and
// clustering commands reply with what the ai function returns. An exception from either step
// leaves the handler, and the lock is released as the stack unwinds.
void register_persons_commands(Registry& r) {
  r.add<"ai_list_persons">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    auto persons = ai::list_persons(*conn);
    // The rows are already held in `persons`, so the lock is given up before the JSON is built and
    // other commands need not wait for that work.
    conn.unlock();
    return ai::persons_json(persons);
  });
  r.add<"ai_name_person">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("personId"_key);
    auto name = args.str("name"_key);
    auto conn = ctx.state.db->lock();
    ai::name_person(*conn, id, name);
    return nullptr;
  });
  r.add<"ai_merge_persons">([](Context& ctx, const auto& args) -> Json {
    auto primary = args.i64("primary"_key);
    auto secondary = args.i64("secondary"_key);
    auto conn = ctx.state.db->lock();
    ai::merge_persons(*conn, primary, secondary);
    return nullptr;
  });
  r.add<"ai_discard_person">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("personId"_key);
    auto conn = ctx.state.db->lock();
    ai::discard_person(*conn, id);
    return nullptr;
  });
  r.add<"ai_set_cover_face">([](Context& ctx, const auto& args) -> Json {
    auto person = args.i64("personId"_key);
    auto face = args.i64("faceId"_key);
    auto conn = ctx.state.db->lock();
    ai::set_cover_face(*conn, person, face);
    return nullptr;
  });
  r.add<"ai_faces_of_person">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("personId"_key);
    auto conn = ctx.state.db->lock();
    return ai::faces_of_person(*conn, id);
  });
  r.add<"ai_photos_of_person">([](Context& ctx, const auto& args) -> Json {
    auto id = args.i64("personId"_key);
    auto conn = ctx.state.db->lock();
    return ai::photos_of_person(*conn, id);
  });
  r.add<"ai_split_faces_to_new_person">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("faceIds"_key);
    auto conn = ctx.state.db->lock();
    // The reply is built from the call's result while `conn` is still alive; the lock ends only
    // after the return expression has been evaluated.
    return ai::split_faces_to_new_person(*conn, ids);
  });
  r.add<"ai_cluster_faces_now">([](Context& ctx, const auto&) -> Json {
    auto conn = ctx.state.db->lock();
    return ai::recluster_faces_from_settings(*conn);
  });
}

}  // namespace glimmerdeck::commands
