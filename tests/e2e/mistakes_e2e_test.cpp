// Mistakes are answered as errors by the command that makes them, naming
// what is wrong, and leave nothing behind for a later command to trip on.
#include <gtest/gtest.h>

#include <fstream>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(MistakesE2e, MistakenTextsAndRootsAreErrorsWhenMade) {
  E2eApp app;
  TempDir media;
  fs::create_directories(media.path() / "here");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program looks at it. The path then exists but is no folder.
  std::ofstream(media.path() / "a-file.jpg") << "not a folder";
  // The command runs first because of the comma operator, so the program has answered before its
  // library file is opened here.
  db::Connection conn((app.call("list_albums"), app.db_path()));
  db::prepare_connection(conn);
  // Writes the row by SQL, without going through the program, so a root that does not exist can be
  // stored. The root doubles as the uuid, which keeps the rows distinct.
  auto library = [&](const fs::path& root) {
    conn.execute("INSERT INTO libraries (uuid, name, root_path) VALUES (?1, 'L', ?2)", root.string(), root.string());
    return conn.last_insert_rowid();
  };
  const std::int64_t here = library(media.path() / "here");
  const std::int64_t gone = library(media.path() / "unplugged");
  const std::int64_t file = library(media.path() / "a-file.jpg");
  // A real photo row for the edit commands to point at, so that the parameters are the only thing
  // wrong with those calls.
  conn.execute(
      "INSERT INTO photos (uuid, library_id, path, filename, size_bytes) VALUES ('p', ?1, ?2, 'p.jpg', 1)", here,
      (media.path() / "here" / "p.jpg").string());
  const std::int64_t photo = conn.last_insert_rowid();
  // Adds up the rows of the four tables the refused commands could have written to. Built-in
  // presets are left out, so only presets made by a user count.
  auto stored = [&] {
    return conn.query_i64(
        "SELECT (SELECT COUNT(*) FROM edits) + (SELECT COUNT(*) FROM edit_snapshots) + "
        "(SELECT COUNT(*) FROM edit_presets WHERE is_builtin = 0) + (SELECT COUNT(*) FROM albums)");
  };
  const std::int64_t before = stored();

  struct Case {
    const char* cmd;
    json args;
    std::string error;  // the whole answer, or its start when it ends in ": "
  };
  // `NaN` and `-Infinity` are not standard JSON, and 1e999 is valid JSON but too large for a
  // double. All three must be refused by field name. For text that does not parse at all only the
  // prefix is fixed, as the rest is the parser's own wording.
  const std::vector<Case> cases = {
      {"save_edit", {{"photoId", photo}, {"paramsJson", R"({"exposure": NaN})"}},
       "Invalid input: edit parameters: exposure is not a finite number"},
      {"save_edit", {{"photoId", photo}, {"paramsJson", "not json at all"}}, "Invalid input: edit parameters: "},
      {"snapshot_save", {{"photoId", photo}, {"name", "look"}, {"paramsJson", R"({"exposure": 1e999})"}},
       "Invalid input: edit parameters: exposure is not a finite number"},
      {"preset_create", {{"name", "mine"}, {"paramsJson", R"({"contrast": -Infinity})"}},
       "Invalid input: edit parameters: contrast is not a finite number"},
      {"preset_apply_to_photos", {{"presetParamsJson", "not json at all"}, {"photoIds", {photo}}},
       "Invalid input: edit parameters: "},
      {"create_album", {{"name", "s"}, {"kind", "smart"}, {"ruleJson", R"({"value":"Nikon"})"}},
       "Invalid input: smart rule `{\"value\":\"Nikon\"}` does not parse: missing field `kind` in internally tagged "
       "enum SmartRule"},
      {"rescan_library", {{"libraryId", gone}},
       "Not found: library root " + (media.path() / "unplugged").string() + " is not reachable"},
      {"rescan_library", {{"libraryId", file}},
       "Not found: library root " + (media.path() / "a-file.jpg").string() + " is not reachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    // `request` returns the reply whether it succeeded or not, so the raw text can be shown if a
    // mistake is accepted by accident.
    const Reply r = app.request(c.cmd, c.args);
    EXPECT_FALSE(r.ok) << r.raw;
    const std::string err = r.error_text();
    // The length is tested first because `size() - 2` is unsigned: for a shorter text it would
    // wrap around and `substr` would throw.
    if (c.error.size() >= 2 && c.error.substr(c.error.size() - 2) == ": ")
      EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    else
      EXPECT_EQ(err, c.error);
  }
  // Checked once after the loop, so a row left by any of the cases above shows up here.
  EXPECT_EQ(stored(), before);
  // A root that is there is scanned as before.
  EXPECT_EQ(app.call("rescan_library", {{"libraryId", here}}), 0);
}

}  // namespace
}  // namespace glimmerdeck::testkit
