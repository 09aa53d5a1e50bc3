// The destination guard on a small tree: a database with its companions, a
// data folder, library photos and a command's inputs, each named directly,
// through a link, a hard link, a dangling link and a ".." spelling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/error.h"
#include "file_safety/destination_guard.h"
#include "support/temp_home.h"

using namespace glimmerdeck;
namespace fs = std::filesystem;

namespace {

// Parent folders are created first because an ofstream cannot create them and would fail without a
// sound. A file that already exists is cut back to the single byte "x".
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// GoogleTest builds a new fixture for each test, so every test starts with its own tree and with
// loads at zero.
class DestinationGuardTest : public ::testing::Test {
 protected:
  DestinationGuardTest() {
    touch(data / "glimmerdeck.db");
    touch(data / "glimmerdeck.db-wal");
    touch(data / "thumbnails" / "ab" / "t.webp");
    touch(photos / "a.jpg");
    touch(photos / "b.jpg");
    touch(photos / "clip.mov");
    touch(photos / "input.png");
    touch(elsewhere / "other.jpg");
    protect.database = data / "glimmerdeck.db";
    protect.folders = {data};
    // The lambda captures the fixture, so loads counts calls from every guard built from protect.
    // Only a.jpg and clip.mov are reported as originals; b.jpg and input.png lie in the same
    // folder but are not listed, so being next to an original is not what protects a file.
    protect.library_files = [this] {
      ++loads;
      return std::vector<std::string>{(photos / "a.jpg").string(), (photos / "clip.mov").string()};
    };
  }

  // Turns the outcome of check() into text: empty means the target was allowed. An AppError of
  // another kind gets a prefix, so it cannot match an expected message that starts with "Invalid
  // input". Any other exception escapes and fails the test.
  std::string refusal(const fs::path& target, file_safety::DestinationGuard& guard) {
    try {
      guard.check(target);
    } catch (const AppError& e) {
      return e.kind() == AppError::Kind::Invalid ? e.printed() : "wrong kind: " + e.printed();
    }
    return {};
  }

  // Must stay above the three paths: members are initialized in declaration order, and their
  // initializers call dir.path().
  testkit::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path photos = dir.path() / "photos";
  fs::path elsewhere = dir.path() / "elsewhere";
  file_safety::ProtectedFiles protect;
  int loads = 0;
};

TEST_F(DestinationGuardTest, RefusesProtectedFilesByPathAndIdentity) {
  fs::create_symlink(data / "glimmerdeck.db", elsewhere / "db-link");
  // A hard link has no target to follow and its path says nothing of the database, so only the
  // file's identity can give it away.
  fs::create_hard_link(data / "glimmerdeck.db", elsewhere / "db-hard");
  fs::create_symlink(data / "glimmerdeck.db-journal", elsewhere / "journal-link");  // dangling
  fs::create_symlink(photos / "a.jpg", elsewhere / "a-link.jpg");
  fs::create_hard_link(photos / "clip.mov", elsewhere / "clip-hard.mov");
  fs::create_symlink(data, elsewhere / "data-link");
  // The ".." cases pass through this folder, and the system can resolve such a path only if the
  // folder exists.
  fs::create_directories(photos / "sub");
  struct Case {
    fs::path target;
    std::string why;
  } cases[] = {
      {data / "glimmerdeck.db", "names the library database"},
      {data / "glimmerdeck.db-wal", "names the library database"},
      {data / "glimmerdeck.db-shm", "names the library database"},
      {data / "glimmerdeck.db-journal", "names the library database"},
      {data / "glimmerdeck.db.pre-restore-20260101T000000Z", "names the library database"},
      {elsewhere / "db-link", "names the library database"},
      {elsewhere / "db-hard", "names the library database"},
      {elsewhere / "journal-link", "names the library database"},
      {photos / "sub" / ".." / ".." / "data" / "glimmerdeck.db", "names the library database"},
      {data / "thumbnails" / "ab" / "t.webp", "is inside the program's data folder"},
      {data / "new.zip", "is inside the program's data folder"},
      {data / "thumbnails", "is inside the program's data folder"},
      {elsewhere / "data-link" / "new.pdf", "is inside the program's data folder"},
      {photos / "a.jpg", "is the library original"},
      {photos / "clip.mov", "is the library original"},
      {elsewhere / "a-link.jpg", "is the library original"},
      {elsewhere / "clip-hard.mov", "is the library original"},
      {photos / "sub" / ".." / "a.jpg", "is the library original"},
      {photos / "input.png", "names an input of the request"},
      {photos / "sub" / ".." / "input.png", "names an input of the request"},
      {photos / "missing-input.png", "names an input of the request"},
  };
  // missing-input.png is never created, so it has no identity to compare and has to be recognized
  // by its path alone.
  file_safety::DestinationGuard guard(protect, {(photos / "input.png").string(), (photos / "missing-input.png").string()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    const std::string got = refusal(c.target, guard);
    // Searching backwards from position 0 can match only at the very start. An allowed target
    // gives an empty string, which yields npos and fails here.
    EXPECT_EQ(got.rfind("Invalid input: the destination ", 0), 0u) << got;
    EXPECT_NE(got.find(c.why), std::string::npos) << got;
  }
  // The photo paths were read once, for all the targets that exist.
  EXPECT_EQ(loads, 1);
}

TEST_F(DestinationGuardTest, AllowsNewFilesAndUnrelatedOnes) {
  file_safety::DestinationGuard guard(protect, {(photos / "input.png").string()}, "export target");
  // Near misses: a.jpg.xmp begins with an original's path and data-other with the data folder's,
  // so a bare string prefix test would refuse both. The glimmerdeck.db here shares only its file
  // name with the real one.
  for (const fs::path& ok : {photos / "new.jpg", photos / "a.jpg.xmp", elsewhere / "other.jpg",
                             dir.path() / "glimmerdeck.db", dir.path() / "data-other" / "x.png"}) {
    SCOPED_TRACE(ok.string());
    EXPECT_EQ(refusal(ok, guard), "");
  }
  // New files never need the library's photo paths.
  file_safety::DestinationGuard fresh(protect, {});
  EXPECT_EQ(refusal(photos / "new2.jpg", fresh), "");
  // The one load belongs to the first guard, for other.jpg, the only target in its list that
  // exists; fresh must add none.
  EXPECT_EQ(loads, 1);
  // The live database is no input either, whatever the destination.
  fs::create_symlink(data / "glimmerdeck.db", elsewhere / "db-link2");
  // Built outside the try block in refusal(), so the error has to come from check() and not from
  // the constructor.
  file_safety::DestinationGuard reads_db(protect, {(elsewhere / "db-link2").string()});
  EXPECT_EQ(refusal(photos / "new3.jpg", reads_db), "Invalid input: an input of the request names the library database");
  // The word for the destination appears in the message.
  EXPECT_EQ(refusal(photos / "input.png", guard), "Invalid input: export target names an input of the request");
}

}  // namespace
