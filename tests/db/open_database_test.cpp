// Opening a library whose file is damaged: the quick check reports it and
// start-up goes on with the database as it is.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging.h"
#include "db/connection.h"
#include "db/quick_check.h"
#include "support/temp_home.h"

using namespace glimmerdeck;
namespace fs = std::filesystem;

TEST(OpenDatabase, DamagedTreeIsReportedAndOpeningGoesOn) {
  testkit::TempDir dir;
  const fs::path log = dir.path() / "test.log";
  const fs::path path = dir.path() / "t.db";
  core::init_logging(log);

  std::int64_t page_size = 0, root = 0;
  {
    auto h = db::open_database(path);
    db::BackgroundCheck(path).wait();
    auto conn = h->lock();
    conn->execute_batch("CREATE TABLE junk (a INTEGER PRIMARY KEY, b TEXT)");
    for (int i = 0; i < 500; ++i) conn->execute("INSERT INTO junk (b) VALUES (?1)", std::string(50, 'x'));
    page_size = conn->query_i64("PRAGMA page_size");
    root = conn->query_i64("SELECT rootpage FROM sqlite_master WHERE name = 'junk'");
  }  // closing checkpoints the write-ahead log into the file

  // Point the right-most child of junk's interior root page at page 1: the
  // tree then refers to a page that is not its own, which the quick check finds.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto offset = static_cast<std::streamoff>(page_size * (root - 1));
    f.seekg(offset);
    char type = 0;
    f.read(&type, 1);
    ASSERT_EQ(type, 5) << "junk's root should be an interior table page";
    const char child[4] = {0, 0, 0, 1};
    f.seekp(offset + 8);
    f.write(child, 4);
  }

  auto h = db::open_database(path);
  db::BackgroundCheck(path).wait();
  auto conn = h->lock();
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM schema_version"), 19);
  EXPECT_EQ(conn->query_opt_text("SELECT value FROM settings WHERE key = 'sync.role'"), "peer");

  std::stringstream ss;
  ss << std::ifstream(log).rdbuf();
  const std::string text = ss.str();
  const auto first_ok = text.find("db: quick_check ok");  // the first, healthy open
  ASSERT_NE(first_ok, std::string::npos) << text;
  const auto second_open = first_ok + 1;
  EXPECT_NE(text.find("[warning] db: quick_check returned non-ok: ", second_open), std::string::npos) << text;
  EXPECT_NE(text.find("On tree page", second_open), std::string::npos) << text;
}
