// Where a restore links its rows: only to files that hold the rows' bytes,
// one file to one original, and the root moves only when every original
// that lay under it was found.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <span>

#include "backup/backup.h"
#include "db/connection.h"
#include "import/hashing.h"
#include "support/temp_home.h"

namespace glimmerdeck::backup {
namespace {

namespace fs = std::filesystem;

// The stored sha256 of each row and the check after the restore both go through this function, so
// the two sides are compared in one form. The span views the string's own storage and is only used
// within the call.
std::string sha_of(const std::string& bytes) {
  return import::sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A file that cannot be opened gives none, which keeps it apart from an empty file that opens and
// gives an empty string.
std::optional<std::string> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent folders are made first because an output stream does not create them. Truncation
// makes a second put to a path replace the old bytes, and the temporary stream closes at the end
// of the statement, so the file is complete before the next step looks at it.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Paths in a case are relative to the case's own folder: "lib/…" lies under
// the library root, "takeout/…" outside it, "disk/…" is where the originals
// are found after the backup.
struct Row {
  // The last part of this path also becomes the row's filename column, so two rows in different
  // folders can share a filename.
  std::string path;
  std::string bytes;
};
// A change with bytes creates or overwrites the file at its path.
struct Change {
  std::string path;
  std::optional<std::string> bytes;  // none: the file is removed
};
struct Case {
  const char* what;
  std::vector<Row> rows;
  std::vector<Change> after_backup;
  // Relative to the case's folder like the paths. It is the folder handed to the import, and also
  // the library root expected afterwards when root_moves is set.
  const char* originals_root;
  // Needs one entry for each row, in row order, since the test indexes it with the row's number.
  std::vector<std::string> ends_at;  // per row: where its path points after
  std::int64_t found;
  std::vector<std::string> missing;  // "<row path> (<why>)", in manifest order
  bool root_moves;
};

// Test names and failures show the case's words, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class RestoreRelink : public ::testing::TestWithParam<Case> {};

// Builds a library from the rows, backs it up, changes the files on disk, restores over the same
// database, then checks the report, each row's path and the library root.
TEST_P(RestoreRelink, LinksOnlyFilesHoldingTheRowsBytes) {
  const Case& c = GetParam();
  testkit::TempDir dir;
  const fs::path at = dir.path();
  fs::create_directories(at / "data");
  fs::create_directories(at / "lib");
  const fs::path db_path = at / "data" / "glimmerdeck.db";
  db::DbHandle db = db::open_database(db_path);
  {
    auto conn = db->lock();
    conn->execute("INSERT INTO libraries (id, uuid, name, root_path) VALUES (1, 'l1', 'Main', ?1)",
                  (at / "lib").string());
    // Row i is stored with uuid "r" plus i. The path may change in the restore, so the uuid is
    // what finds the row again afterwards.
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const Row& r = c.rows[i];
      put(at / r.path, r.bytes);
      conn->execute(
          "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256) VALUES (?1, 1, ?2, ?3, ?4, ?5)",
          "r" + std::to_string(i), (at / r.path).string(), fs::path(r.path).filename().string(),
          static_cast<std::int64_t>(r.bytes.size()), sha_of(r.bytes));
    }
  }
  const fs::path zip = at / "backup.zip";
  // The export runs before any file is changed, so the archive describes the rows and paths as
  // they were first written.
  export_backup(*db, db_path, 1, zip.string());
  // Made for every case, including the one that restores from "lib" and puts nothing here.
  fs::create_directories(at / "disk");
  for (const Change& ch : c.after_backup) {
    if (ch.bytes) {
      put(at / ch.path, *ch.bytes);
    } else {
      fs::remove(at / ch.path);
    }
  }

  const BackupImportReport report = import_backup(zip.string(), *db, db_path, (at / c.originals_root).string());
  EXPECT_EQ(report.photos_in_manifest, static_cast<std::int64_t>(c.rows.size()));
  EXPECT_EQ(report.originals_found, c.found);
  EXPECT_EQ(report.originals_missing, static_cast<std::int64_t>(c.missing.size()));
  std::vector<std::string> want_sample;
  // The reason stays attached to the path while the case's folder is put in front: "lib/a.jpg
  // (different bytes)" becomes that folder, then "/lib/a.jpg (different bytes)". The comparison
  // below is of whole vectors, so the order counts too.
  for (const auto& m : c.missing) want_sample.push_back((at / m).string());
  EXPECT_EQ(report.missing_sample, want_sample);

  auto conn = db->lock();
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    SCOPED_TRACE(c.rows[i].path);
    const auto path = conn->query_opt_text("SELECT path FROM photos WHERE uuid = ?1", "r" + std::to_string(i));
    // Stops here if the row is gone, since the next line dereferences the result.
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (at / c.ends_at[i]).string());
    // Every row counted as found points at a file holding its bytes.
    bool missing = false;
    // A search limited to position 0 is a starts-with test. The added " (" makes the whole row
    // path match, so "lib/a.jpg" would not be taken for an entry about "lib/a.jpg2".
    for (const auto& m : c.missing) missing = missing || m.rfind(c.rows[i].path + " (", 0) == 0;
    if (!missing) {
      EXPECT_EQ(sha_of(file_bytes(*path).value_or("<none>")), sha_of(c.rows[i].bytes));
    }
  }
  // No two rows were given one file.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos"), conn->query_i64("SELECT COUNT(DISTINCT path) FROM photos"));
  EXPECT_EQ(conn->query_opt_text("SELECT root_path FROM libraries WHERE id = 1"),
            (at / (c.root_moves ? c.originals_root : "lib")).string());
}

// In each case found plus the number of missing entries equals the number of rows. In the first,
// the only file on disk holds the bytes of b: row b moves to it, row a keeps its old path, and 1 +
// 1 = 2. The root stays because a lay under it and was not found. With originals outside the root,
// "takeout/u.jpg" is missing too, yet the root moves, because that file never lay under it.
const Case kCases[] = {
    {"a flat folder holding one of two same-named originals",
     {{"lib/a/IMG.jpg", "bytes of a"}, {"lib/b/IMG.jpg", "bytes of b"}},
     {{"disk/IMG.jpg", "bytes of b"}},
     "disk",
     {"lib/a/IMG.jpg", "disk/IMG.jpg"},
     1,
     {"lib/a/IMG.jpg (different bytes)"},
     false},
    {"two identical originals and one file: one file, one row",
     {{"lib/a/IMG.jpg", "same bytes"}, {"lib/b/IMG.jpg", "same bytes"}},
     {{"disk/IMG.jpg", "same bytes"}},
     "disk",
     {"disk/IMG.jpg", "lib/b/IMG.jpg"},
     1,
     {"lib/b/IMG.jpg (its file is linked to another photo)"},
     false},
    {"bytes swapped at the old relative paths",
     {{"lib/x.jpg", "bytes of x"}, {"lib/y.jpg", "bytes of y"}},
     {{"disk/x.jpg", "bytes of y"}, {"disk/y.jpg", "bytes of x"}},
     "disk",
     {"lib/x.jpg", "lib/y.jpg"},
     0,
     {"lib/x.jpg (different bytes)", "lib/y.jpg (different bytes)"},
     false},
    {"the whole tree moved: the root moves with it",
     {{"lib/2023/a.jpg", "a"}, {"lib/2024/jan/b.jpg", "bb"}, {"lib/c.jpg", "ccc"}},
     {{"disk/2023/a.jpg", "a"}, {"disk/2024/jan/b.jpg", "bb"}, {"disk/c.jpg", "ccc"}},
     "disk",
     {"disk/2023/a.jpg", "disk/2024/jan/b.jpg", "disk/c.jpg"},
     3,
     {},
     true},
    {"originals outside the root stay where they are and the root still moves",
     {{"lib/a.jpg", "a"}, {"takeout/t.jpg", "from takeout"}, {"takeout/u.jpg", "gone"}},
     {{"disk/a.jpg", "a"}, {"takeout/u.jpg", std::nullopt}},
     "disk",
     {"disk/a.jpg", "takeout/t.jpg", "takeout/u.jpg"},
     2,
     {"takeout/u.jpg (not found)"},
     true},
    {"a size that matches is not enough",
     {{"lib/a.jpg", "aaaa"}},
     {{"disk/a.jpg", "bbbb"}},
     "disk",
     {"lib/a.jpg"},
     0,
     {"lib/a.jpg (different bytes)"},
     false},
    {"a file found at another row's place is not given to it",
     {{"lib/IMG.jpg", "bytes of c"}, {"lib/a/IMG.jpg", "bytes of a"}},
     {{"lib/IMG.jpg", "bytes of a"}, {"lib/a/IMG.jpg", std::nullopt}},
     "lib",
     {"lib/IMG.jpg", "lib/a/IMG.jpg"},
     0,
     {"lib/IMG.jpg (different bytes)", "lib/a/IMG.jpg (its file's path belongs to another photo)"},
     false},
    {"a folder of the original's name is no original",
     {{"lib/a.jpg", "a"}},
     {{"disk/a.jpg/inside", "x"}},
     "disk",
     {"lib/a.jpg"},
     0,
     {"lib/a.jpg (not a regular file)"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, RestoreRelink, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Test names may hold only letters, digits and underscores here, and
                           // the cases' descriptions have spaces and colons, so the name comes
                           // from the index.
                           return "case" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace glimmerdeck::backup
