// Wrappers of the video and live-photo tools. They run on the blocking pool.
#include "commands/registry.h"
#include "video/edit_tools.h"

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

}  // namespace

void register_video_commands(Registry& r) {
  r.add("video_extract_frame", [](Context&, const Args& args) -> Json {
    auto src = args.path("src");
    auto time_s = args.f64("timeS");
    auto dst = args.path("dst");
    video::extract_video_frame(src, time_s, dst);
    return nullptr;
  });
  r.add("video_trim", [](Context&, const Args& args) -> Json {
    video::video_trim(args.record("opts", read_trim_options));
    return nullptr;
  });
  r.add("video_speed", [](Context&, const Args& args) -> Json {
    video::video_speed(args.record("opts", read_speed_options));
    return nullptr;
  });
  r.add("live_photo_export_gif", [](Context&, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    auto fps = args.u32("fps");
    auto max_dim = args.u32("maxDim");
    video::live_photo_export_gif(motion, dst, fps, max_dim);
    return nullptr;
  });
  r.add("live_photo_loop", [](Context&, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    auto count = args.u32("count");
    video::live_photo_loop(motion, dst, count);
    return nullptr;
  });
  r.add("live_photo_export_video", [](Context&, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    video::live_photo_export_video(motion, dst);
    return nullptr;
  });
  r.add("live_photo_bounce", [](Context&, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto dst = args.path("dst");
    video::live_photo_bounce(motion, dst);
    return nullptr;
  });
  r.add("live_photo_export_still", [](Context&, const Args& args) -> Json {
    auto motion = args.path("motionPath");
    auto time_s = args.f64("timeS");
    auto dst = args.path("dst");
    video::live_photo_export_still(motion, time_s, dst);
    return nullptr;
  });
  r.add("video_stabilize", [](Context&, const Args& args) -> Json {
    auto src = args.path("src");
    auto dst = args.path("dst");
    video::video_stabilize(src, dst);
    return nullptr;
  });
}

}  // namespace glimmerdeck::commands
