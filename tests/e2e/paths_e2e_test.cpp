// Path arguments through the real program: one lexical form, NUL refused.
#include <gtest/gtest.h>

#include <fstream>

#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Not decodable: the import still catalogues it (dimensions stay unknown).
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(PathsE2e, EveryPathArgumentTakesOneForm) {
  TempDir work;
  const fs::path pics = work.path() / "pics";
  fs::create_directories(pics);
  for (const char* n : {"a.jpg", "b.jpg", "c.jpg"}) touch(pics / n);
  const std::string abs = pics.string();

  // The program starts in the temporary directory, which is what lets the relative path "pics"
  // name the folder made above.
  E2eApp app(E2eOptions{.cwd = work.path()});
  const std::string nul_error = "path contains a NUL character";
  struct Case {
    std::string in;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  // The folder `sub` never exists, so "pics/./sub/.." reduces to "pics" only if the path is worked
  // out as text, without asking the disk. The `s` suffix keeps the bytes after the NUL; a plain
  // literal would stop at "pics" and be accepted.
  const Case cases[] = {
      {"pics", abs, ""},
      {"./pics/", abs, ""},
      {"pics/../pics", abs, ""},
      {work.path().string() + "//pics///", abs, ""},
      {"pics/./sub/..", abs, ""},
      {"", "", "empty path"},
      {"pics\0/x"s, "", nul_error},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string name = "L" + std::to_string(n++);
    // Both commands go through `request`, since for the last two inputs a refusal is the expected
    // answer.
    Reply lib = app.request("create_library", {{"name", name}, {"rootPath", c.in}});
    Reply watch = app.request("add_watch_folder", {{"libraryId", 1}, {"path", c.in}});
    if (c.stored.empty()) {
      EXPECT_EQ(lib.error_text(), "Invalid input: `rootPath` of command `create_library`: " + c.error);
      // For an empty path the two commands differ: `create_library` refuses the argument itself,
      // while `add_watch_folder` looks for a folder with no name. That is why its message has two
      // spaces in a row.
      if (c.in.empty()) {
        EXPECT_EQ(watch.error_text(), "Not found: folder  not found");  // names no folder
      } else {
        EXPECT_EQ(watch.error_text(), "Invalid input: `path` of command `add_watch_folder`: " + c.error);
      }
      continue;
    }
    ASSERT_TRUE(lib.ok) << lib.raw;
    ASSERT_TRUE(watch.ok) << watch.raw;
    // The volume is added to the library just created, so each accepted spelling is checked in a
    // library of its own.
    const json vol = app.call("volume_add", {{"libraryId", lib.value}, {"rootPath", c.in}, {"label", ""}});
    EXPECT_EQ(app.call("volume_list", {{"libraryId", lib.value}}).at(0)["root_path"], c.stored);
    // Other libraries are in the list too, so the new one is picked out by its id before its root
    // is compared.
    for (const json& l : app.call("list_libraries")) {
      if (l["id"] == lib.value) {
        EXPECT_EQ(l["root_path"], c.stored);
      }
    }
    (void)vol;
  }
  // Every spelling of the same folder is one folder: three files, three rows.
  json watches = app.call("list_watch_folders");
  // Five accepted spellings were added to library 1, and one row remains, stored in the absolute
  // form.
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0]["path"], abs);

  // The first import finds three files. The other spellings lead to the same stored paths, so they
  // add 0.
  EXPECT_EQ(app.call("import_folder", {{"libraryId", 1}, {"path", "pics"}}), 3);
  EXPECT_EQ(app.call("import_folder", {{"libraryId", 1}, {"path", "./pics/"}}), 0);
  EXPECT_EQ(app.call("import_folder", {{"libraryId", 1}, {"path", abs}}), 0);
  EXPECT_EQ(app.call_err("import_folder", {{"libraryId", 1}, {"path", ""}}), "Not found: folder  not found");
  EXPECT_EQ(app.call("get_stats")["total"], 3);

  for (const char* key : {"rootPath"}) {
    EXPECT_EQ(app.call_err("volume_add", {{"libraryId", 1}, {key, ""}, {"label", ""}}),
              "Invalid input: `rootPath` of command `volume_add`: empty path");
  }
  // Without the `s` suffix the text would end at "a" and the NUL would never reach the program.
  EXPECT_EQ(app.call_err("library_set_mount_root", {{"libraryId", 1}, {"newRoot", "a\0b"s}}),
            "Invalid input: `newRoot` of command `library_set_mount_root`: " + nul_error);
  EXPECT_EQ(app.call_err("set_wallpaper", {{"path", "a\0b.jpg"s}}),
            "Invalid input: `path` of command `set_wallpaper`: " + nul_error);
  EXPECT_EQ(app.close(), 0);
}

// Three commands are sent before any reply is read, with the faulty one in the middle, to show
// that its refusal does not hold up or break its neighbours.
TEST(PathsE2e, HostSurvivesANulPathAndAnswersAroundIt) {
  TempDir work;
  fs::create_directories(work.path() / "pics");
  touch(work.path() / "pics" / "a.jpg");
  E2eApp app;
  const auto before = app.send("settings_set", {{"key", "k"}, {"value", "v"}});
  // Up to the NUL this path names a real folder with one file in it. A path cut short there would
  // import that file, and the total of 0 at the end would catch it.
  const auto bad = app.send("import_folder", {{"libraryId", 1}, {"path", (work.path() / "pics").string() + "\0/x"s}});
  const auto after = app.send("settings_get", {{"key", "k"}});
  EXPECT_TRUE(app.wait_reply(before, 30s).ok);
  Reply r = app.wait_reply(bad, 30s);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_text(), "Invalid input: `path` of command `import_folder`: path contains a NUL character");
  Reply g = app.wait_reply(after, 30s);
  // The value written by the first command is visible to the third, although neither reply had
  // been read when the third was sent.
  EXPECT_EQ(g.value, "v");
  EXPECT_EQ(app.call("get_stats")["total"], 0);
  EXPECT_EQ(app.close(), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
