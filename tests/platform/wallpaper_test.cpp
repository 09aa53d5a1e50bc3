/*
 * Drives the wallpaper setter through a replaceable gsettings command. Small shell scripts stand
 * in for the tool and answer its list-keys, get and set subcommands, so each failure path can be
 * forced and its printed error compared. The last test runs the real tool and reads both picture
 * keys back with a separate process.
 */
#include "platform/wallpaper.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "core/error.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::platform {
namespace {

namespace fs = std::filesystem;

// Turns the outcome into a string, so one comparison covers both the error text and an unexpected
// success.
std::string error_of(const std::string& path, const std::string& tool) {
  try {
    set_desktop_wallpaper(path, tool);
  } catch (const AppError& e) {
    return e.printed();
  }
  return "(succeeded)";
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the script
// before it is run; Linux refuses to execute a file still open for writing.
fs::path write_script(const fs::path& dir, const std::string& body) {
  fs::path p = dir / "fake-gsettings";
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(Wallpaper, FileUriEncodesEverythingButPathCharacters) {
  // Encoding works on UTF-8 bytes, not characters: Ü is the two bytes C3 9C and becomes %C3%9C.
  // The slashes stay as they are.
  EXPECT_EQ(file_uri("/home/a b/Ünï #1%.jpg"), "file:///home/a%20b/%C3%9Cn%C3%AF%20%231%25.jpg");
  EXPECT_EQ(file_uri("/x/it's.png"), "file:///x/it%27s.png");
}

TEST(Wallpaper, MissingFileIsNotFoundWithThePath) {
  testkit::TempDir dir;
  std::string missing = (dir.path() / "nope.jpg").string();
  EXPECT_EQ(error_of(missing, "gsettings"), "Not found: " + missing);
}

TEST(Wallpaper, NoToolOrNoSchemaIsNotSupported) {
  testkit::TempDir dir;
  fs::path img = dir.path() / "a.jpg";
  std::ofstream(img) << "x";
  const std::string want = "Other: wallpaper: not supported on this desktop";
  EXPECT_EQ(error_of(img.string(), (dir.path() / "no-such-tool").string()), want);
  // The standard false command exists but exits with 1 on every call, which looks like a missing
  // schema.
  EXPECT_EQ(error_of(img.string(), "false"), want);
  // The schema exists but has no picture key.
  fs::path odd = write_script(dir.path(), "[ \"$1\" = list-keys ] && echo primary-color\nexit 0\n");
  EXPECT_EQ(error_of(img.string(), odd.string()), want);
}

TEST(Wallpaper, ASetThatDoesNotStickIsAnError) {
  testkit::TempDir dir;
  fs::path img = dir.path() / "a.jpg";
  std::ofstream(img) << "x";
  // Exit status 0 everywhere, but the value never changes: what the real tool
  // does when its backend cannot store the change.
  fs::path tool = write_script(dir.path(),
                               "case \"$1\" in\n"
                               "  list-keys) printf 'picture-options\\npicture-uri\\n' ;;\n"
                               "  get) echo \"'file:///usr/share/backgrounds/old.jpg'\" ;;\n"
                               "esac\nexit 0\n");
  // Exit status 0 is not enough: get still prints old.jpg, which is not the URI that was
  // requested.
  EXPECT_EQ(error_of(img.string(), tool.string()), "Other: wallpaper: the desktop did not keep the new setting");
  // A failing set reports the tool's own text.
  fs::path failing = write_script(dir.path(),
                                  "case \"$1\" in\n"
                                  "  list-keys) echo picture-uri ;;\n"
                                  "  set) echo 'No such key' >&2; exit 1 ;;\n"
                                  "esac\nexit 0\n");
  EXPECT_EQ(error_of(img.string(), failing.string()), "Other: wallpaper: No such key");
}

// The real tool against a key-file settings backend inside a temporary home.
TEST(Wallpaper, SetsBothPictureKeysThroughGSettings) {
  if (!run_quietly_ok({"gsettings", "list-keys", kWallpaperSchema})) GD_SKIP_UNLESS_CI() << "no gsettings schema here";
  testkit::TempHome home;
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  // The space and the é make the path differ from its URI, so an unencoded value would not match
  // below.
  fs::path img = home.root() / "my pics" / "sunset é.jpg";
  fs::create_directories(img.parent_path());
  std::ofstream(img) << "x";
  EXPECT_NO_THROW(set_desktop_wallpaper(img.string()));
  // gsettings prints a string value in single quotes followed by a newline, so the expected text
  // needs both.
  std::string want = "'" + file_uri(img.string()) + "'";
  ProcessOptions opts;
  opts.stdout_mode = ChildOutput::Capture;
  for (const char* key : {"picture-uri", "picture-uri-dark"}) {
    auto r = run_process({"gsettings", "get", kWallpaperSchema, key}, opts);
    EXPECT_EQ(r.stdout_text, want + "\n") << key;
  }
  ::unsetenv("GSETTINGS_BACKEND");
}

}  // namespace
}  // namespace glimmerdeck::platform
