// A library database past 4 GiB: its archive member takes the large-file
// fields and the archive restores to an equal library. The round trip holds
// several copies of the database at once (the live file and its log, the
// snapshot, the extracted copy, the copy kept from before the restore), so
// the test needs that room: it is labelled "large", which scripts/test leaves
// out. Run on purpose without the room, it fails under CI and is skipped
// elsewhere; GD_SKIP_LARGE=1 leaves it out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string_view>

#include "backup/backup.h"
#include "db/connection.h"
#include "export/zip_writer.h"
#include "import/hashing.h"
#include "support/temp_home.h"
#include "support/tools.h"

namespace glimmerdeck::backup {
namespace {

namespace fs = std::filesystem;

std::string sha_of(const std::string& bytes) {
  return import::sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

constexpr std::int64_t kFillerMiB = 4200;  // past 4 GiB with the rest of the library
constexpr std::uintmax_t kRoomNeeded = std::uintmax_t{6} * kFillerMiB << 20;

TEST(LargeBackup, ADatabasePastFourGibibytesRoundTrips) {
  if (const char* skip = std::getenv("GD_SKIP_LARGE"); skip && std::string_view(skip) == "1") {
    std::printf("GD_SKIP_LARGE=1: the round trip of a database past 4 GiB is left out\n");
    GTEST_SKIP() << "GD_SKIP_LARGE=1";
  }
  testkit::TempDir dir;
  std::error_code ec;
  const auto space = fs::space(dir.path(), ec);
  if (ec || space.available < kRoomNeeded) {
    GD_SKIP_UNLESS_CI() << "needs " << (kRoomNeeded >> 30) << " GiB free in " << dir.path() << ", has "
                        << (ec ? 0 : space.available >> 30) << " (GD_SKIP_LARGE=1 leaves this test out)";
  }

  const fs::path data = dir.path() / "data";
  const fs::path photos = dir.path() / "photos";
  fs::create_directories(data);
  fs::create_directories(photos);
  const fs::path db_path = data / "glimmerdeck.db";
  db::DbHandle db = db::open_database(db_path);
  {
    auto c = db->lock();
    c->execute("INSERT INTO libraries (id, uuid, name, root_path) VALUES (1, 'l1', 'Main', ?1)", photos.string());
    // Each photo's bytes are its name: the restore finds it by its bytes.
    for (int i = 0; i < 3; ++i) {
      const std::string name = "p" + std::to_string(i) + ".jpg";
      c->execute(
          "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256) VALUES (?1, 1, ?2, ?3, ?4, ?5)",
          "u" + std::to_string(i), (photos / name).string(), name, static_cast<std::int64_t>(name.size()),
          sha_of(name));
      std::ofstream(photos / name) << name;
    }
    std::ofstream(photos / "p1.xmp") << "<sidecar/>";
    // Pages of zeros stand for the faces and embeddings of a big library.
    c->execute_batch("CREATE TABLE filler(n INTEGER, b BLOB)");
    c->execute_batch(
        "BEGIN; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(kFillerMiB) + ") INSERT INTO filler SELECT i, zeroblob(1048576) FROM k; COMMIT");
  }

  const fs::path zip = dir.path() / "big.zip";
  const BackupExportResult r = export_backup(*db, db_path, 1, zip.string());
  EXPECT_GT(r.size_bytes, 0u);
  {
    exporting::ZipReader reader(zip);
    EXPECT_EQ(reader.names(), (std::vector<std::string>{"manifest.json", "db/glimmerdeck.db",
                                                        "xmp/" + sha_of("p1.jpg") + ".xmp", "README.txt"}));
    EXPECT_GT(reader.declared_size("db/glimmerdeck.db"), 0xFFFFFFFFull);
    EXPECT_EQ(reader.read("xmp/" + sha_of("p1.jpg") + ".xmp", 100), "<sidecar/>");
  }

  // Changed after the backup; the restore brings back the library as it was.
  {
    auto c = db->lock();
    c->execute_batch("DELETE FROM photos WHERE filename = 'p2.jpg'; DELETE FROM filler WHERE n > 10;");
  }
  const BackupImportReport report = import_backup(zip.string(), *db, db_path, photos.string());
  EXPECT_EQ(report.photos_in_manifest, 3);
  EXPECT_EQ(report.originals_found, 3);
  auto c = db->lock();
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM photos"), 3);
  EXPECT_EQ(c->query_i64("SELECT COUNT(*) FROM filler"), kFillerMiB);
  EXPECT_EQ(c->query_i64("SELECT SUM(length(b)) FROM filler"), kFillerMiB << 20);
}

}  // namespace
}  // namespace glimmerdeck::backup
