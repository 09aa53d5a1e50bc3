// Wrappers of the video and live-photo tools. They run on the blocking pool;
// the dispatcher has checked every file they name (the rows and the readers
// below declare them) before the tool starts.
#include "commands/registry.h"
#include "thumbnails/rotation.h"
#include "video/burst_gif.h"
#include "video/edit_tools.h"
#include "video/reel.h"

namespace glimmerdeck::commands {

namespace {

// Record readers like this one run inside args.record. They pass paths to the RecordReader, so
// that fields read with input or output can be declared as files. A path read with str would skip
// that step.
video::TrimOptions read_trim_options(const nlohmann::json& v, RecordPaths& paths) {
  RecordReader r(v, {"src", "dst", "start_s", "end_s", "mute"}, &paths);
  // The values fill TrimOptions by position, so their order must follow its fields. start_s and
  // end_s are both read with f64, and swapping them would still compile. Braces also guarantee
  // that the reads run from left to right.
  return video::TrimOptions{r.input("src", "video"), r.output("dst"), r.f64("start_s"), r.f64("end_s"),
                            r.boolean("mute")};
}

video::SpeedOptions read_speed_options(const nlohmann::json& v, RecordPaths& paths) {
  RecordReader r(v, {"src", "dst", "factor", "keep_audio"}, &paths);
  // Filled by position as well: source, destination, factor, then the audio flag.
  return video::SpeedOptions{r.input("src", "video"), r.output("dst"), r.f64("factor"), r.boolean("keep_audio")};
}

video::ReelOptions read_reel_options(const nlohmann::json& v, RecordPaths& paths) {
  // The count must equal the number of names in the reader's list below, seven at present; a new
  // field has to change both, as well as the assignments.
  check_record_shape(v, "ReelOptions", 7);
  RecordReader r(v, {"photo_paths", "output_path", "theme", "music_path", "title", "subtitle", "max_dim"}, &paths);
  video::ReelOptions o;
  // The second argument labels what kind of file is expected. The photos and the optional music
  // count as inputs, whereas output_path is declared as an output.
  o.photo_paths = r.input_list("photo_paths", "photo");
  o.output_path = r.output("output_path");
  o.theme = r.str("theme");
  // Optional fields use the opt_ readers and stay optional in ReelOptions, so the renderer can
  // tell an absent value from a given one.
  o.music_path = r.opt_input("music_path", "music");
  o.title = r.opt_str("title");
  o.subtitle = r.opt_str("subtitle");
  o.max_dim = r.opt_u32("max_dim");
  return o;
}

}  // namespace

void register_video_commands(Registry& r) {
  r.add<"video_extract_frame">([](Context&, const auto& args) -> Json {
    auto src = args.input("src"_key).path;
    auto time_s = args.f64("timeS"_key);
    auto dst = args.output("dst"_key);
    video::extract_video_frame(src, time_s, dst);
    return nullptr;
  });
  r.add<"video_trim">([](Context&, const auto& args) -> Json {
    // The reader is passed as a function, so one call parses the record and declares its files.
    auto opts = args.record("opts"_key, read_trim_options);
    video::video_trim(opts);
    return nullptr;
  });
  r.add<"video_speed">([](Context&, const auto& args) -> Json {
    auto opts = args.record("opts"_key, read_speed_options);
    video::video_speed(opts);
    return nullptr;
  });
  r.add<"live_photo_export_gif">([](Context&, const auto& args) -> Json {
    auto motion = args.input("motionPath"_key).path;
    auto dst = args.output("dst"_key);
    auto fps = args.u32("fps"_key);
    auto max_dim = args.u32("maxDim"_key);
    video::live_photo_export_gif(motion, dst, fps, max_dim);
    return nullptr;
  });
  r.add<"live_photo_loop">([](Context&, const auto& args) -> Json {
    auto motion = args.input("motionPath"_key).path;
    auto dst = args.output("dst"_key);
    auto count = args.u32("count"_key);
    video::live_photo_loop(motion, dst, count);
    return nullptr;
  });
  r.add<"live_photo_export_video">([](Context&, const auto& args) -> Json {
    auto motion = args.input("motionPath"_key).path;
    auto dst = args.output("dst"_key);
    video::live_photo_export_video(motion, dst);
    return nullptr;
  });
  r.add<"live_photo_bounce">([](Context&, const auto& args) -> Json {
    auto motion = args.input("motionPath"_key).path;
    auto dst = args.output("dst"_key);
    video::live_photo_bounce(motion, dst);
    return nullptr;
  });
  r.add<"live_photo_export_still">([](Context&, const auto& args) -> Json {
    auto motion = args.input("motionPath"_key).path;
    auto time_s = args.f64("timeS"_key);
    auto dst = args.output("dst"_key);
    video::live_photo_export_still(motion, time_s, dst);
    return nullptr;
  });
  r.add<"video_stabilize">([](Context&, const auto& args) -> Json {
    auto src = args.input("src"_key).path;
    auto dst = args.output("dst"_key);
    video::video_stabilize(src, dst);
    return nullptr;
  });
  r.add<"burst_to_gif">([](Context& ctx, const auto& args) -> Json {
    // Unlike the single-file commands, which take .path from one input, this passes the whole list
    // on as it was read.
    auto paths = args.input_list("photoPaths"_key);
    auto dst = args.output("dst"_key);
    auto fps = args.u32("fps"_key);
    auto max_dim = args.u32("maxDim"_key);
    // The extra argument is built from the database handle, which is why this command needs the
    // context while the other exports ignore it.
    video::burst_to_gif(paths, dst, fps, max_dim, thumbnails::upright_as_shown(ctx.state.db));
    return nullptr;
  });
  r.add<"render_memory_reel">([](Context& ctx, const auto& args) -> Json {
    auto opts = args.record("opts"_key, read_reel_options);
    // This field is not part of the JSON record, so read_reel_options leaves it unset and it has
    // to be filled in before rendering.
    opts.upright_of = thumbnails::upright_as_shown(ctx.state.db);
    // Copied first because opts is moved into the renderer below; reading opts.output_path after
    // that could give an empty string.
    std::string output = opts.output_path;
    video::render_memory_reel(std::move(opts));
    return output;
  });
}

}  // namespace glimmerdeck::commands
