// The input opener on each kind of file a caller might hand a reading
// command: the database by every spelling, special files, an oversized file.
// None of them may be opened for reading, and a regular file reads whole.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "support/probes.h"
#include "support/temp_home.h"

using namespace glimmerdeck;
namespace fs = std::filesystem;
using testkit::UnixSocket;

namespace {

// Binary mode keeps the size on disk equal to text.size(), which the size limits below depend on.
// An existing file is truncated and rewritten in place, so a descriptor already open on it sees
// the new content.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(InputFile, RefusesTheDatabaseAndSpecialFilesBeforeReading) {
  testkit::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path db = data / "glimmerdeck.db";
  write_text(db, "SQLite format 3");
  write_text(data / "glimmerdeck.db-wal", "wal");
  fs::create_directories(dir.path() / "in");
  fs::create_symlink(db, dir.path() / "in" / "link.xmp");
  fs::create_hard_link(data / "glimmerdeck.db-wal", dir.path() / "in" / "hard.xmp");
  // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "in" / "pipe.xmp").c_str(), 0600), 0);
  UnixSocket socket(dir.path() / "in" / "sock.xmp");
  // Reading this device never reaches an end, so the refusal has to come from the file's type and
  // not from its length.
  fs::create_symlink("/dev/zero", dir.path() / "in" / "zero.xmp");
  // One byte more than the 4096 passed as the limit below.
  write_text(dir.path() / "in" / "big.xmp", std::string(4097, 'x'));

  const std::string database_refusal = "Invalid input: the sidecar names the library database";
  // The message carries the path as the caller gave it: for zero.xmp it names the link, not
  // /dev/zero.
  auto not_regular = [](const fs::path& p) {
    return "Invalid input: the sidecar " + p.string() + " is not a regular file";
  };
  struct Case {
    fs::path path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {db, database_refusal},
      {data / "glimmerdeck.db-wal", database_refusal},
      {data / "glimmerdeck.db-shm", database_refusal},  // by name, even before SQLite makes it
      {data / ".." / "data" / "glimmerdeck.db", database_refusal},
      {dir.path() / "in" / "link.xmp", database_refusal},
      {dir.path() / "in" / "hard.xmp", database_refusal},  // only the inode tells
      {dir.path() / "in" / "pipe.xmp", not_regular(dir.path() / "in" / "pipe.xmp")},
      {dir.path() / "in" / "sock.xmp", not_regular(dir.path() / "in" / "sock.xmp")},
      {dir.path() / "in" / "zero.xmp", not_regular(dir.path() / "in" / "zero.xmp")},
      {"/dev/zero", not_regular("/dev/zero")},
      {dir.path() / "in", not_regular(dir.path() / "in")},
      {dir.path() / "in" / "big.xmp",
       "Invalid input: the sidecar " + (dir.path() / "in" / "big.xmp").string() + " is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    try {
      file_safety::open_input(c.path, "the sidecar", 4096, db);
      ADD_FAILURE() << c.path << " was opened";
    } catch (const AppError& e) {
      EXPECT_EQ(e.printed(), c.expected) << c.path;
    }
  }

  // A missing file is reported as InputOpenError with the system's error number, so a caller can
  // tell absence from a refusal. Another exception type would escape and fail the test.
  try {
    file_safety::open_input(dir.path() / "in" / "missing.xmp", "the sidecar", 4096, db);
    ADD_FAILURE();
  } catch (const file_safety::InputOpenError& e) {
    EXPECT_EQ(e.error(), ENOENT);
  }

  write_text(dir.path() / "in" / "ok.xmp", "<x/>");
  const file_safety::InputFile ok = file_safety::open_input(dir.path() / "in" / "ok.xmp", "the sidecar", 4096, db);
  EXPECT_EQ(ok.size(), 4u);
  EXPECT_EQ(ok.read_all(), "<x/>");
  // The returned descriptor must be in blocking mode. A failed fcntl returns -1, which has every
  // bit set, so that fails here too.
  EXPECT_EQ(::fcntl(ok.fd(), F_GETFL) & O_NONBLOCK, 0);
  // Runs after read_all(), so it also shows that the earlier read does not leave this path at the
  // end of the file.
  std::ifstream by_fd(ok.fd_path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(by_fd), {}), "<x/>");
}

TEST(InputFile, AFileThatGrowsPastItsCapIsRefusedWhileRead) {
  testkit::TempDir dir;
  const fs::path p = dir.path() / "side.json";
  write_text(p, "{}");
  // The file holds 2 bytes now and passes the 100000 limit; the rewrite below makes it 200000
  // while f is open, so read_all() has to enforce the limit itself. The database path given here
  // does not exist, and the open must still succeed.
  const file_safety::InputFile f = file_safety::open_input(p, "the side file", 100000, dir.path() / "none.db");
  write_text(p, std::string(200000, ' '));
  try {
    f.read_all();
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Invalid) << e.printed();
  }
}

}  // namespace
