// Wrappers of the face crop commands: one crop, a batch, and the pre-warm of
// every face that has a person.
#include <map>

#include "ai/face_crops/face_crops.h"
#include "commands/registry.h"
#include "util/text.h"

namespace glimmerdeck::commands {

namespace {
// Shared by the three commands so that they use the same default and the same check. The default
// passes through the check as well, and this happens before a lock is taken or a crop is started.
std::uint32_t size_arg(const auto& args) {
  std::uint32_t size = args.opt_u32("size"_key).value_or(ai::kDefaultFaceCropSize);
  ai::check_face_crop_size(size);
  return size;
}
}  // namespace

void register_face_crops_commands(Registry& r) {
  r.add<"ai_face_crop">([](Context& ctx, const auto& args) -> Json {
    auto face_id = args.i64("faceId"_key);
    auto size = size_arg(args);
    auto conn = ctx.state.db->lock();
    auto path = ai::crop_face_by_id(*conn, ctx.state.thumbs_root, face_id, size);
    // The crop needed the connection, but building the reply does not, so the lock is given up
    // early.
    conn.unlock();
    return util::path_text(path);
  });
  r.add<"ai_face_crops_batch">([](Context& ctx, const auto& args) -> Json {
    auto ids = args.i64_list("faceIds"_key);
    auto size = size_arg(args);
    std::vector<ai::FaceCropJob> jobs;
    {
      auto conn = ctx.state.db->lock();
      std::map<std::int64_t, bool> seen;
      for (std::int64_t id : ids) {
        // Repeated ids are loaded once: for 7, 9, 7 only 7 and 9 are looked up. An id without a
        // job is skipped and becomes null in the reply.
        if (!seen.emplace(id, true).second) continue;
        if (auto job = ai::load_face_crop_job(*conn, id)) jobs.push_back(std::move(*job));
      }
    }
    // Runs after the block above has released the lock, so cropping does not hold up other
    // commands. `made[i]` belongs to `jobs[i]`.
    auto made = ai::crop_faces_parallel(ctx.state.thumbs_root, jobs, size);
    std::map<std::int64_t, std::string> by_id;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (made[i]) by_id.emplace(jobs[i].face_id, util::path_text(*made[i]));
    }
    Json out = Json::array();
    // Walks the requested ids, not the jobs, so the reply has one entry per id in the caller's
    // order. If 9 produced no crop, 7, 9, 7 answers path, null, path.
    for (std::int64_t id : ids) {
      auto it = by_id.find(id);
      out.push_back(it == by_id.end() ? Json(nullptr) : Json(it->second));
    }
    return out;
  });
  r.add<"ai_face_crops_prewarm">([](Context& ctx, const auto& args) -> Json {
    auto size = size_arg(args);
    std::vector<ai::FaceCropJob> jobs;
    {
      auto conn = ctx.state.db->lock();
      // Jobs are collected in full under the lock and cropped after it is released.
      jobs = ai::load_person_face_crop_jobs(*conn);
    }
    return ai::prewarm_face_crops(ctx.state.thumbs_root, jobs, size);
  });
}

}  // namespace glimmerdeck::commands
