// The dispatcher's path gate: files a row or a record reader declares are
// guarded (outputs) and opened and checked (inputs) before the handler can
// use them, whatever the handler does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "commands/dispatcher.h"
#include "commands/registry.h"
#include "support/app_library.h"
#include "support/temp_home.h"
#include "util/tracked_json.h"
#include "video/edit_tools.h"

namespace glimmerdeck::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct GateFixture {
  testkit::TempHome home;
  testkit::TempDir files;
  testkit::AppLibrary lib{home.root() / "lib"};
  core::NullEventSink events;
  Registry registry;
  std::unique_ptr<Dispatcher> dispatcher;
  std::atomic<int> reached{0};  // handlers that got past their path reads

  GateFixture() {
    std::ofstream(files.path() / "in.mov") << "video";
    std::ofstream(files.path() / "photo.jpg") << "photo";
    fs::create_directories(files.path() / "folder.jpg");
  }
  void start() {
    dispatcher = std::make_unique<Dispatcher>(lib.state, events, registry, [](std::function<void()> t) { t(); });
  }
  Outcome call(const std::string& name, const json& payload) {
    util::ParsedJson p = util::parse_json_tracking(payload.dump());
    return dispatcher->run_now(Call{name, p.value, p.duplicate_keys});
  }
  fs::path db() const { return home.root() / "lib" / "library.db"; }
};

// Stand-ins that read their files as the real wrappers do.
video::TrimOptions read_trim(const json& v, RecordPaths& paths) {
  RecordReader r(v, {"src", "dst", "start_s", "end_s", "mute"}, &paths);
  return video::TrimOptions{r.input("src", "video"), r.output("dst"), r.f64("start_s"), r.f64("end_s"),
                            r.boolean("mute")};
}

void register_stand_ins(GateFixture& fx) {
  fx.registry.add<"video_extract_frame">([&](Context&, const auto& args) -> Json {
    const OpenedInput& src = args.input("src"_key);
    const std::string& dst = args.output("dst"_key);
    ++fx.reached;
    return json{{"src", src.path}, {"open", src.file.has_value()}, {"dst", dst}};
  });
  fx.registry.add<"video_trim">([&](Context&, const auto& args) -> Json {
    auto opts = args.record("opts"_key, read_trim);
    ++fx.reached;
    return opts.dst;
  });
  fx.registry.add<"burst_to_gif">([&](Context&, const auto& args) -> Json {
    auto paths = args.input_list("photoPaths"_key);
    ++fx.reached;
    return paths;
  });
  fx.registry.add<"render_qr">([&](Context&, const auto& args) -> Json {
    ++fx.reached;
    return args.output("dst"_key);
  });
  fx.registry.add<"read_xmp_sidecar">([&](Context&, const auto& args) -> Json {
    const OpenedInput& in = args.input("path"_key);
    ++fx.reached;
    if (!in.file) return nullptr;
    // The descriptor handed over is the checked file itself.
    struct stat by_fd {}, by_name {};
    EXPECT_EQ(::fstat(in.file->fd(), &by_fd), 0);
    EXPECT_EQ(::stat(in.path.c_str(), &by_name), 0);
    return by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
  });
}

TEST(PathGate, RefusedFilesNeverReachTheHandler) {
  GateFixture fx;
  register_stand_ins(fx);
  fx.start();
  const fs::path dir = fx.files.path();
  const std::string video = (dir / "in.mov").string(), folder = (dir / "folder.jpg").string();
  struct Case {
    const char* command;
    json payload;
    std::string error_part;  // a part of the refusal's text
  };
  const Case cases[] = {
      // Outputs: the database, one of the command's inputs (as a row argument
      // and inside a record), the program's data folder.
      {"render_qr", {{"url", "u"}, {"dst", fx.db()}, {"sizePx", 64}}, "names the library database"},
      {"video_extract_frame", {{"src", video}, {"timeS", 0}, {"dst", video}}, "Invalid input: "},
      {"video_trim", {{"opts", {video, video, 0, 1, false}}}, "Invalid input: "},
      {"render_qr", {{"url", "u"}, {"dst", fx.home.data_dir() / "x.png"}, {"sizePx", 64}}, "Invalid input: "},
      // Inputs: anything but a regular file, as the row or the record names it.
      {"video_extract_frame", {{"src", folder}, {"timeS", 0}, {"dst", dir / "f.png"}},
       "Invalid input: the video " + folder + " is not a regular file"},
      {"video_trim", {{"opts", {folder, dir / "t.mp4", 0, 1, false}}},
       "Invalid input: the video " + folder + " is not a regular file"},
      {"burst_to_gif", {{"photoPaths", {dir / "photo.jpg", folder}}, {"dst", dir / "b.gif"}, {"fps", 1}, {"maxDim", 8}},
       "Invalid input: the photo " + folder + " is not a regular file"},
      {"read_xmp_sidecar", {{"path", folder}}, "Invalid input: the sidecar " + folder + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const Outcome o = fx.call(c.command, c.payload);
    EXPECT_FALSE(o.ok) << o.value;
    ASSERT_TRUE(o.value.is_string());
    EXPECT_NE(o.value.get<std::string>().find(c.error_part), std::string::npos) << o.value;
  }
  EXPECT_EQ(fx.reached, 0);
}

TEST(PathGate, HandlersGetCheckedPathsAndOpenInputs) {
  GateFixture fx;
  register_stand_ins(fx);
  fx.start();
  const fs::path dir = fx.files.path();

  // Paths arrive absolute and normal, the input open.
  Outcome o = fx.call("video_extract_frame",
                      {{"src", (dir / "sub" / ".." / "in.mov").string()}, {"timeS", 0}, {"dst", dir / "." / "f.png"}});
  ASSERT_TRUE(o.ok) << o.value;
  EXPECT_EQ(o.value["src"], (dir / "in.mov").string());
  EXPECT_EQ(o.value["open"], true);
  EXPECT_EQ(o.value["dst"], (dir / "f.png").string());
  // The sidecar's descriptor is the very file named.
  o = fx.call("read_xmp_sidecar", {{"path", dir / "photo.jpg"}});
  ASSERT_TRUE(o.ok) << o.value;
  EXPECT_EQ(o.value, true);
  // A file that cannot be opened is left to the feature, which words it.
  o = fx.call("read_xmp_sidecar", {{"path", dir / "missing.xmp"}});
  ASSERT_TRUE(o.ok) << o.value;
  EXPECT_EQ(o.value, nullptr);
  o = fx.call("video_trim", {{"opts", {dir / "in.mov", dir / "t.mp4", 0, 1, false}}});
  ASSERT_TRUE(o.ok) << o.value;
  EXPECT_EQ(o.value, (dir / "t.mp4").string());
  EXPECT_EQ(fx.reached, 4);
}

}  // namespace
}  // namespace glimmerdeck::commands
