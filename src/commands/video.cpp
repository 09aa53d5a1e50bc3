// Wrappers of the video and live-photo tools. They run on the blocking pool.
#include "commands/registry.h"
#include "app_state/destination_guard.h"
#include "thumbnails/rotation.h"
#include "util/path_arg.h"
#include "video/burst_gif.h"
#include "video/edit_tools.h"
#include "video/reel.h"

namespace glimmerdeck::commands {

namespace {

video::TrimOptions read_trim_options(const nlohmann::json& v) {
  RecordReader r(v, {"src", "dst", "start_s", "end_s", "mute"});
  return video::TrimOptions{r.path("src"), r.path("dst"), r.f64("start_s"), r.f64("end_s"), r.boolean("mute")};
}

video::SpeedOptions read_speed_options(const nlohmann::json& v) {
  RecordReader r(v, {"src", "dst", "factor", "keep_audio"});
  return video::SpeedOptions{r.path("src"), r.path("dst"), r.f64("factor"), r.boolean("keep_audio")};
}

std::vector<std::string> normal_paths(std::vector<std::string> paths) {
  for (auto& p : paths) p = util::normal_path(p);
  return paths;
}

video::ReelOptions read_reel_options(const nlohmann::json& v) {
  check_record_shape(v, "ReelOptions", 7);
  RecordReader r(v, {"photo_paths", "output_path", "theme", "music_path", "title", "subtitle", "max_dim"});
  video::ReelOptions o;
  const auto* photos = r.field("photo_paths");
  if (!photos) throw ValueError("missing field `photo_paths`");
  o.photo_paths = normal_paths(read_str_list(*photos));
  o.output_path = r.path("output_path");
  o.theme = r.str("theme");
  o.music_path = r.opt_path("music_path");
  o.title = r.opt_str("title");
  o.subtitle = r.opt_str("subtitle");
  o.max_dim = r.opt_u32("max_dim");
  return o;
}

// The destination guard, before anything is read or written.
void guard(Context& ctx, const std::string& dst, std::vector<std::string> inputs) {
  app_state::check_destination(dst, app_state::protected_files(ctx.state), std::move(inputs));
}

}  // namespace

void register_video_commands(Registry& r) {
  r.add("video_extract_frame", [](Context& ctx, const Args& args) -> Json {
    auto src = args.path("src");
    auto time_s = args.f64("timeS");
    auto dst = args.path("dst");
    guard(ctx, dst, {src});
    video::extract_video_frame(src, time_s, dst);
    return nullptr;
  });
  r.add("video_trim", [](Context& ctx, const Args& args) -> Json {
    auto opts = args.record("opts", read_trim_options);
    guard(ctx, opts.dst, {opts.src});
    video::video_trim(opts);
    return nullptr;
  });
  r.add("video_speed", [](Context& ctx, const Args& args) -> Json {
    auto opts = args.record("opts", read_speed_options);
    guard(ctx, opts.dst, {opts.src});
    video::video_speed(opts);
    return nullptr;
  });
  r.add("live_photo_export_gif", [](Context& ctx, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    guard(ctx, dst, {motion});
    auto fps = args.u32("fps");
    auto max_dim = args.u32("maxDim");
    video::live_photo_export_gif(motion, dst, fps, max_dim);
    return nullptr;
  });
  r.add("live_photo_loop", [](Context& ctx, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    guard(ctx, dst, {motion});
    auto count = args.u32("count");
    video::live_photo_loop(motion, dst, count);
    return nullptr;
  });
  r.add("live_photo_export_video", [](Context& ctx, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    guard(ctx, dst, {motion});
    video::live_photo_export_video(motion, dst);
    return nullptr;
  });
  r.add("live_photo_bounce", [](Context& ctx, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    guard(ctx, dst, {motion});
    video::live_photo_bounce(motion, dst);
    return nullptr;
  });
  r.add("live_photo_export_still", [](Context& ctx, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto time_s = args.f64("timeS");
    auto dst = args.path("dst");
    guard(ctx, dst, {motion});
    video::live_photo_export_still(motion, time_s, dst);
    return nullptr;
  });
  r.add("video_stabilize", [](Context& ctx, const Args& args) -> Json {
    auto src = args.path("src");
    auto dst = args.path("dst");
    guard(ctx, dst, {src});
    video::video_stabilize(src, dst);
    return nullptr;
  });
  r.add("burst_to_gif", [](Context& ctx, const Args& args) -> Json {
    auto paths = normal_paths(args.str_list("photoPaths"));
    auto dst = args.path("dst");
    guard(ctx, dst, paths);
    auto fps = args.u32("fps");
    auto max_dim = args.u32("maxDim");
    video::burst_to_gif(paths, dst, fps, max_dim, thumbnails::upright_as_shown(ctx.state.db));
    return nullptr;
  });
  r.add("render_memory_reel", [](Context& ctx, const Args& args) -> Json {
    auto opts = args.record("opts", read_reel_options);
    std::vector<std::string> inputs = opts.photo_paths;
    if (opts.music_path) inputs.push_back(*opts.music_path);
    guard(ctx, opts.output_path, std::move(inputs));
    opts.upright_of = thumbnails::upright_as_shown(ctx.state.db);
    std::string output = opts.output_path;
    video::render_memory_reel(std::move(opts));
    return output;
  });
}

}  // namespace glimmerdeck::commands
