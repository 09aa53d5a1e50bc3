/*
 * Tests renaming in two layers. split_file_name and render_name are checked as plain functions on
 * fixed inputs; rename_photos_by_pattern is then run on a database from LibraryFixture, where the
 * number, capture time and camera come from the rows. The database tests also check what a rename
 * must leave alone: the stored path, the full-text row and the file on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "library_fixture.h"
#include "metadata/rename.h"

using namespace glimmerdeck;
using namespace glimmerdeck::metadata;

namespace {

// name reads the display name back, and run holds the connection lock just for the rename, so the
// two can be called in turn.
struct Rename : testkit::LibraryFixture {
  std::optional<std::string> name(std::int64_t id) { return text("SELECT filename FROM photos WHERE id = ?1", id); }
  std::int64_t run(const std::vector<std::int64_t>& ids, std::string_view pattern) {
    auto conn = handle->lock();
    return rename_photos_by_pattern(*conn, ids, pattern);
  }
};

}  // namespace

TEST(RenameName, StemAndSuffix) {
  struct Case { const char* name; const char* stem; const char* suffix; };
  // The last dot starts the suffix, except when it is the first character: ".bashrc" is all stem.
  // A closing dot is a suffix by itself, so ".." splits into "." and ".".
  const Case cases[] = {{"IMG_1.JPG", "IMG_1", ".JPG"}, {"README", "README", ""}, {"a.", "a", "."},
                        {".bashrc", ".bashrc", ""},    {"a.b.c", "a.b", ".c"},  {"", "", ""},
                        {"..", ".", "."}};
  for (const auto& c : cases) {
    auto p = split_file_name(c.name);
    EXPECT_EQ(p.stem, c.stem) << c.name;
    EXPECT_EQ(p.suffix, c.suffix) << c.name;
  }
}

TEST(RenameName, TokensInTableOrder) {
  // The stem and the camera hold token text themselves, which shows the order in which the tokens
  // are replaced.
  RenameInputs in{.stem = "IMG_{n}", .suffix = ".jpg", .number = 7, .camera = "EOS {nn}"};
  in.captured = util::parse_iso_strict("2024-05-01T09:08:07");
  struct Case { const char* pattern; const char* expected; };
  // The run of n gives the least width, filled with zeros. Tokens match by exact case, and unknown
  // ones stay as typed. The suffix is added unless the name already ends with it, also by exact
  // case, so "same.JPG" becomes "same.JPG.jpg".
  const Case cases[] = {
      {"{name}", "IMG_7.jpg"},  // the stem's own "{n}" is expanded after {name}
      {"{n}-{nn}-{nnn}-{nnnn}", "7-07-007-0007.jpg"},
      {"{camera}", "EOS {nn}.jpg"},  // {camera} comes after the number tokens
      {"{date:YYYY-MM-DD}_{date:YYYYMMDD}_{time:HHMM}_{time:HHMMSS}", "2024-05-01_20240501_0908_090807.jpg"},
      {"{N}{date:yyyy}{nnnnn}{}", "{N}{date:yyyy}{nnnnn}{}.jpg"},
      {"same.jpg", "same.jpg"},
      {"same.JPG", "same.JPG.jpg"},
      {"", ".jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_name(c.pattern, in), c.expected) << c.pattern;

  // A number wider than its token is written in full, not cut.
  in.number = 1000;
  EXPECT_EQ(render_name("{nn}", in), "1000.jpg");
  // Without a capture time the date token stays in the name as text.
  in.captured.reset();
  EXPECT_EQ(render_name("{date:YYYYMMDD}-{n}", in), "{date:YYYYMMDD}-1000.jpg");
}

TEST_F(Rename, RenamesDisplayNamesOnly) {
  const std::int64_t a = add_photo("IMG_1.JPG", "2024-05-01T10:00:00"), b = add_photo("IMG_2.JPG", "2024-05-01T11:00:00"),
                     c = add_photo("IMG_3.JPG", "2024-05-01T12:00:00");
  std::vector<std::string> paths;
  {
    auto conn = handle->lock();
    for (std::int64_t id : {a, b, c}) {
      paths.push_back(*conn->query_opt_text("SELECT path FROM photos WHERE id = ?1", id));
      // The full-text row gets a name made from the id, so the later search can tell the three
      // photos apart.
      conn->execute("INSERT INTO photos_fts (rowid, filename, camera, tags, album_names) VALUES (?1, ?2, '', '', '')",
                    id, "IMG_" + std::to_string(id));
    }
  }
  // A real file beside the library keeps its name too.
  const auto on_disk = dir.path() / "IMG_1.JPG";
  { std::ofstream(on_disk) << "x"; }

  // 9999 is no photo. It is left out of the count and uses up no number, so b still gets 002.
  EXPECT_EQ(run({a, 9999, b, c}, "{date:YYYY-MM-DD}_{nnn}"), 3);
  // The suffix comes from the old name with its capitals, not from the pattern.
  EXPECT_EQ(name(a), "2024-05-01_001.JPG");
  EXPECT_EQ(name(b), "2024-05-01_002.JPG");
  EXPECT_EQ(name(c), "2024-05-01_003.JPG");
  int i = 0;
  for (std::int64_t id : {a, b, c}) {
    EXPECT_EQ(text("SELECT path FROM photos WHERE id = ?1", id), paths[static_cast<std::size_t>(i++)]);
    // The full-text row still answers to the old name.
    auto conn = handle->lock();
    // The inner quotes make the name a single phrase for the search, even if it is split at the
    // underscore.
    EXPECT_EQ(conn->query_i64("SELECT rowid FROM photos_fts WHERE photos_fts MATCH ?1",
                              "\"IMG_" + std::to_string(id) + "\""),
              id);
  }
  EXPECT_TRUE(std::filesystem::exists(on_disk));
  EXPECT_EQ(run({}, "{n}"), 0);
}

TEST_F(Rename, CameraAndMissingCaptureTime) {
  // Three sources for the camera: a make without a model, no EXIF row at all, and both, where the
  // model alone is used. The missing row gives an empty text, while the missing date leaves its
  // token in place.
  const std::int64_t canon = add_photo("x.jpg"), none = add_photo("README"), both = add_photo("a.");
  {
    auto conn = handle->lock();
    conn->execute("INSERT INTO exif (photo_id, camera_make) VALUES (?1, 'Canon')", canon);
    conn->execute("INSERT INTO exif (photo_id, camera_make, camera_model) VALUES (?1, 'Nikon', 'Z6')", both);
  }
  EXPECT_EQ(run({canon, none, both}, "[{camera}]{date:YYYYMMDD}-{n}"), 3);
  EXPECT_EQ(name(canon), "[Canon]{date:YYYYMMDD}-1.jpg");
  EXPECT_EQ(name(none), "[]{date:YYYYMMDD}-2");
  // The old name "a." has "." for its suffix, and that is kept.
  EXPECT_EQ(name(both), "[Z6]{date:YYYYMMDD}-3.");
}
