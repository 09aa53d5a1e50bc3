// The backup archive and its restore: archives written and read back with
// our zip layer, databases checked through SQLite itself.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <span>

#include "backup/backup.h"
#include "core/error.h"
#include "db/connection.h"
#include "export/zip_writer.h"
#include "import/hashing.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace glimmerdeck::backup {
namespace {

namespace fs = std::filesystem;
using exporting::ZipReader;
using exporting::ZipWriter;

// Binary mode keeps the bytes as they are on disk, which the database copies and the search for
// the secret depend on. A file that can't be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha_of(const std::string& bytes) {
  return import::sha256_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Bare names in a set, so the order in which the directory is listed doesn't matter when two
// listings are compared.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The CRC-32 that zip uses, computed bit by bit from the low end. Starting from all ones and
// inverting at the end are both part of the standard; without them a reader would find the
// checksums wrong.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A zip of stored members, written byte by byte, whose central directory
// declares `declared` bytes (in a ZIP64 field) for the last member whatever
// its data holds: a member too large for any disk, without writing it.
fs::path declaring(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& members,
                   std::uint64_t declared) {
  std::string out, central;
  // Writes the lowest byte first, as zip requires: put(s, 0x0102, 2) appends 02 and then 01.
  auto put = [](std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, data] = members[i];
    const bool last = i + 1 == members.size();
    const std::uint32_t crc = crc32_of(data);
    // Taken before the local header is written, because the central entry has to point at the
    // start of that header and not at the data.
    const std::size_t offset = out.size();
    put(out, 0x04034b50, 4);
    put(out, 45, 2);
    put(out, 0, 2);  // flags
    put(out, 0, 2);  // stored
    put(out, 0, 2);
    put(out, 0x21, 2);  // 1980-01-01
    put(out, crc, 4);
    // The local header carries the true size for the last member too, so the inflated size stands
    // in the central directory alone.
    put(out, data.size(), 4);
    put(out, data.size(), 4);
    put(out, name.size(), 2);
    put(out, 0, 2);
    out += name;
    out += data;
    put(central, 0x02014b50, 4);
    put(central, 45, 2);
    put(central, 45, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0x21, 2);
    put(central, crc, 4);
    // All ones in a 32-bit size field means that the real value is in the ZIP64 extra field, which
    // is appended after the name below.
    put(central, last ? 0xFFFFFFFFu : data.size(), 4);
    put(central, last ? 0xFFFFFFFFu : data.size(), 4);
    put(central, name.size(), 2);
    // The extra field takes 20 bytes: 2 for its id, 2 for its length and 8 for each of the two
    // sizes. The length written inside it is 16, since it doesn't count the first four.
    put(central, last ? 20 : 0, 2);
    put(central, 0, 2);  // comment
    put(central, 0, 2);  // disk
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, offset, 4);
    central += name;
    if (last) {
      // Stored, so the packed size declared is the same: a plausible ratio
      // that only the free-space check can refuse.
      put(central, 0x0001, 2);
      put(central, 16, 2);
      put(central, declared, 8);
      put(central, declared, 8);
    }
  }
  // The central directory starts where the last member's data ends. This has to be read before
  // central is appended, because the end record stores it and readers find the directory through
  // it.
  const std::size_t cd_offset = out.size();
  out += central;
  put(out, 0x06054b50, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, members.size(), 2);
  put(out, members.size(), 2);
  put(out, central.size(), 4);
  put(out, cd_offset, 4);
  put(out, 0, 2);
  std::ofstream(p, std::ios::binary) << out;
  return p;
}

// Gives each test a library with id 1 whose root is photos_, and a live database in a folder of
// its own, so that a listing of data_ shows exactly what an export or a restore leaves behind.
class Backup : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    photos_ = dir_.path() / "photos";
    fs::create_directories(data_);
    fs::create_directories(photos_);
    db_path_ = data_ / "glimmerdeck.db";
    db_ = db::open_database(db_path_);
    auto c = db_->lock();
    c->execute("INSERT INTO libraries (id, uuid, name, root_path) VALUES (1, 'l1', 'Main', ?1)", photos_.string());
    // A recognisable value for the private key, so that the archive test can search the raw bytes
    // of the exported database for it.
    c->execute("UPDATE settings SET value = 'SECRET' WHERE key = 'sync.private_key'");
  }
  // Adds only the row; the file, and any sub-folder in the name, is up to the test. The whole name
  // goes into filename as well, so "sub/E.JPG" is stored there with its folder. A null sha is
  // stored as NULL, and deleted marks the photo as trashed.
  void add_photo(const std::string& name, const char* sha, bool deleted = false, std::int64_t library = 1) {
    auto c = db_->lock();
    c->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        name + std::to_string(library), library, (photos_ / name).string(), name, static_cast<std::int64_t>(name.size()),
        sha ? std::optional<std::string>(sha) : std::nullopt,
        deleted ? std::optional<std::string>("2024-01-01") : std::nullopt);
  }
  // The lock lasts only for this statement, so the live connection is free again for the export or
  // restore that follows.
  std::int64_t photo_rows() { return db_->lock()->query_i64("SELECT COUNT(*) FROM photos"); }
  fs::path archive(const std::string& name = "backup.zip") {
    const fs::path out = dir_.path() / name;
    export_backup(*db_, db_path_, 1, out.string());
    return out;
  }

  testkit::TempDir dir_;
  fs::path data_, photos_, db_path_;
  db::DbHandle db_;
};

TEST_F(Backup, ArchiveMembersManifestAndSidecars) {
  add_photo("IMG_7.JPG", "aaa");
  add_photo("b.jpg", "aaa");  // same hash: its sidecar is not stored a second time
  add_photo("c.png", nullptr);
  add_photo("d.png", nullptr);
  add_photo("gone.jpg", "ddd", true);
  add_photo("sub/E.JPG", "eee");
  add_photo("sub/F.JPG", "fff");    // its sidecar differs in letter case only: not the same name
  add_photo("nowhere/g.jpg", "ggg");  // in a folder that does not exist
  fs::create_directories(photos_ / "sub");
  std::ofstream(photos_ / "sub" / "E.xmp") << "<e/>";
  std::ofstream(photos_ / "sub" / "f.xmp") << "<f/>";
  std::ofstream(photos_ / "IMG_7.xmp") << "<x7/>";
  std::ofstream(photos_ / "IMG_7.JPG.xmp") << "not picked up";
  std::ofstream(photos_ / "b.xmp") << "<b/>";
  std::ofstream(photos_ / "c.xmp") << "<c/>";
  std::ofstream(photos_ / "d.xmp") << "<d/>";
  // A folder where the sidecar of gone.jpg would be. That photo is trashed as well, so nothing may
  // be stored for it.
  fs::create_directories(photos_ / "gone.xmp");

  const fs::path out = dir_.path() / "no-extension";
  const BackupExportResult r = export_backup(*db_, db_path_, 1, out.string());
  EXPECT_EQ(r.path, out.string());
  EXPECT_EQ(r.size_bytes, fs::file_size(out));
  // The -shm and -wal files belong to the live connection. A fourth name would be a leftover
  // snapshot.
  EXPECT_EQ(names_in(data_), (std::set<std::string>{"glimmerdeck.db", "glimmerdeck.db-shm", "glimmerdeck.db-wal"}));

  ZipReader zip(out);
  // One sidecar is kept per hash, in photo order: IMG_7.JPG comes before b.jpg for aaa. Photos
  // without a hash share the empty one, so c.png provides xmp/.xmp and the sidecar of d.png is
  // dropped.
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"manifest.json", "db/glimmerdeck.db", "xmp/aaa.xmp", "xmp/.xmp",
                                                   "xmp/eee.xmp", "README.txt"}));
  EXPECT_EQ(zip.read("xmp/eee.xmp", 100), "<e/>");
  EXPECT_EQ(zip.read("xmp/aaa.xmp", 100), "<x7/>");
  EXPECT_EQ(zip.read("xmp/.xmp", 100), "<c/>");
  EXPECT_EQ(zip.read("README.txt", 10000),
            "GlimmerDeck library backup\n"
            "==========================\n"
            "\n"
            "This archive contains your library DATABASE (albums, tags, edits,\n"
            "people, all metadata) but NOT the original photo files.\n"
            "\n"
            "To restore on a new machine:\n"
            "\n"
            "  1. Install GlimmerDeck.\n"
            "  2. Copy your photos folder onto the new drive.\n"
            "  3. In GlimmerDeck: Settings \xE2\x86\x92 Backup \xE2\x86\x92 Restore from backup.\n"
            "  4. Pick this ZIP and point at the photos folder.\n"
            "\n"
            "Manifest version 1.\n");

  const std::string text = zip.read("manifest.json", 1 << 20);
  EXPECT_EQ(text.substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_EQ(text.back(), '}');
  const auto m = nlohmann::json::parse(text);
  // Eight photos were added and the trashed one is left out. The snapshot checked further down
  // still holds all eight rows.
  EXPECT_EQ(m["photo_count"], 7);
  EXPECT_EQ(m["library_name"], "Main");
  // Despite the field's name, the manifest holds the full path just as the row stores it.
  EXPECT_EQ(m["photos"][0]["relative_path"], (photos_ / "IMG_7.JPG").string());
  // Entry 2 is c.png, whose hash is NULL in the database and becomes an empty string in the
  // manifest.
  EXPECT_EQ(m["photos"][2]["sha256"], "");
  // The fraction is either absent or has 3, 6 or 9 digits, the same forms that rfc3339_utc is
  // checked for in ManifestTextsAndFailures.
  EXPECT_TRUE(std::regex_match(m["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  EXPECT_EQ(parse_manifest(text).photos.size(), 7u);

  // The database member is a whole library (trashed photo included) without the private key.
  const fs::path copy = dir_.path() / "copy.db";
  zip.extract("db/glimmerdeck.db", copy);
  db::Connection snap(copy, db::Connection::Flags::ReadOnly);
  EXPECT_EQ(snap.query_i64("SELECT COUNT(*) FROM photos"), 8);
  EXPECT_EQ(snap.query_i64("SELECT COUNT(*) FROM settings WHERE key = 'sync.private_key'"), 0);
  // Counting rows isn't enough: SQLite can leave the content of a deleted row in the unused space
  // of a page, so the file's bytes are searched too.
  EXPECT_EQ(read_file(copy).find("SECRET"), std::string::npos);
}

// Members past the plain format's count of 65,535 take the large-file end
// record: every sidecar and the README are in and read back.
TEST_F(Backup, SidecarsPastTheSixtyFiveThousandthMemberAreKept) {
  const fs::path out = dir_.path() / "full.zip";
  ZipWriter w(out);
  // Adds 65,532 empty members. Four sidecars and the README bring the total to 65,537, so the
  // limit of 65,535 is crossed in the middle of the sidecars.
  for (std::size_t i = 0; i < 0xFFFE - 2; ++i) w.add_bytes(std::to_string(i), "");
  std::vector<PhotoEntry> photos;
  std::vector<std::string> sidecars;
  for (const std::string n : {"a", "b", "c", "d", "e"}) {
    photos.push_back({n, (photos_ / (n + ".jpg")).string(), 1});
    // An empty entry means that the photo has no sidecar. The two lists run in parallel, so b
    // keeps its place with an empty string, and it is skipped even though b.xmp is written to
    // disk.
    sidecars.push_back(n == "b" ? "" : (photos_ / (n + ".xmp")).string());
    std::ofstream(photos_ / (n + ".xmp")) << "<" << n << "/>";
  }
  add_sidecars(w, photos, sidecars);
  EXPECT_TRUE(w.add_bytes("README.txt", readme_text()));
  w.finish();
  const std::vector<std::string> names = ZipReader(out).names();
  ASSERT_EQ(names.size(), 0xFFFEu - 2 + 4 + 1);
  EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
            (std::vector<std::string>{"xmp/a.xmp", "xmp/c.xmp", "xmp/d.xmp", "xmp/e.xmp", "README.txt"}));
  EXPECT_EQ(ZipReader(out).read("xmp/e.xmp", 100), "<e/>");
  EXPECT_EQ(ZipReader(out).read("README.txt", 1000), readme_text());
}

TEST_F(Backup, ManifestTextsAndFailures) {
  BackupManifest m;
  m.created_at = "t";
  EXPECT_EQ(manifest_json(m),
            "{\n  \"version\": 1,\n  \"created_at\": \"t\",\n  \"library_id\": 0,\n  \"library_name\": \"\",\n"
            "  \"library_root\": \"\",\n  \"photo_count\": 0,\n  \"photos\": []\n}");
  // Entries are formatted in blocks of 4,096: three blocks, the last of one
  // entry, with a non-ASCII path and a quote next to the block borders.
  for (std::size_t i = 0; i < 2 * 4096 + 1; ++i)
    m.photos.push_back({"h" + std::to_string(i), "/p/" + std::to_string(i) + ".jpg", static_cast<std::int64_t>(i)});
  // Index 4095 is the last entry of the first block, 4096 the first of the second, and 8192 the
  // only one in the third. An escaping or comma mistake at a border would break the parse or the
  // comparison below.
  m.photos[4095].relative_path = "/p/caf\xc3\xa9.jpg";
  m.photos[4096].relative_path = "/p/say \"hi\".jpg";
  m.photos[8192].sha256 = "\xc3\xa9\"";
  m.photo_count = static_cast<std::int64_t>(m.photos.size());
  const std::string text = manifest_json(m);
  const auto doc = nlohmann::json::parse(text);
  ASSERT_EQ(doc["photos"].size(), m.photos.size());
  for (std::size_t i = 0; i < m.photos.size(); ++i) {
    const auto& e = doc["photos"][i];
    const PhotoEntry& p = m.photos[i];
    if (e["sha256"] != p.sha256 || e["relative_path"] != p.relative_path || e["size_bytes"] != p.size_bytes) {
      ADD_FAILURE() << "entry " << i << " reads back as " << e.dump();
      // One bad entry is enough; a shifted block would otherwise report thousands.
      break;
    }
  }
  EXPECT_EQ(parse_manifest(text).photos.size(), m.photos.size());
  EXPECT_EQ(util::rfc3339_utc(0, 0), "1970-01-01T00:00:00+00:00");
  // The second argument is in nanoseconds, and the shortest group of three digits that loses
  // nothing is used: 120,000,000 gives .120, 1,000 needs six digits and 5 needs all nine.
  EXPECT_EQ(util::rfc3339_utc(0, 120000000), "1970-01-01T00:00:00.120+00:00");
  EXPECT_EQ(util::rfc3339_utc(0, 1000), "1970-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(util::rfc3339_utc(0, 5), "1970-01-01T00:00:00.000000005+00:00");
  EXPECT_EQ(sidecar_path("/p/IMG.CR2"), fs::path("/p/IMG.xmp"));
  // Only the last extension is replaced, so a.b.jpg keeps its inner dot.
  EXPECT_EQ(sidecar_path("/p/a.b.jpg"), fs::path("/p/a.b.xmp"));
  EXPECT_EQ(sidecar_path("/p/noext"), fs::path("/p/noext.xmp"));
  // Backslashes count as separators here too, so that a library written on Windows can be matched
  // by file name on another system.
  EXPECT_EQ(last_component(R"(D:\Pictures\2021\IMG_1.jpg)"), "IMG_1.jpg");
  EXPECT_EQ(last_component("/a/b.jpg"), "b.jpg");

  const fs::path out = dir_.path() / "none.zip";
  try {
    export_backup(*db_, db_path_, 999, out.string());
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Other: library 999 not found: Query returned no rows");
  }
  // A failed export must not leave an empty or partial archive that could be mistaken for a
  // backup.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_THROW(export_backup(*db_, db_path_, 1, (dir_.path() / "missing" / "x.zip").string()), AppError);
  // The three are the database and its -wal and -shm files.
  EXPECT_EQ(names_in(data_).size(), 3u);  // no snapshot left
}

TEST_F(Backup, RestoreRoundTripCountsOriginals) {
  // Each photo's bytes are its name (add_photo records the name's length).
  for (int i = 0; i < 27; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    add_photo(name, sha_of(name).c_str());
  }
  const fs::path zip = archive();
  // Added after the archive was made, so the restore has to make this row disappear again. That
  // separates a real restore from one that changed nothing.
  add_photo("later.jpg", "x");
  ASSERT_EQ(photo_rows(), 28);

  const fs::path root = dir_.path() / "originals";
  fs::create_directories(root / "sub");
  std::ofstream(root / "p0.jpg") << "p0.jpg";
  fs::create_directories(root / "p1.jpg");             // a folder of that name is no original
  std::ofstream(root / "sub" / "p2.jpg") << "p2.jpg";  // sub-folders are not searched
  const BackupImportReport r = import_backup(zip.string(), *db_, db_path_, root.string());
  EXPECT_EQ(r.photos_in_manifest, 27);
  EXPECT_EQ(r.originals_found, 1);
  EXPECT_EQ(r.originals_missing, 26);
  // Of the 26 missing originals, only the first 20 are listed.
  ASSERT_EQ(r.missing_sample.size(), 20u);
  // p0.jpg was found, so the sample starts with p1.jpg. The path shown is the one stored in the
  // library, not the place that was searched.
  EXPECT_EQ(r.missing_sample[0], (photos_ / "p1.jpg").string() + " (not a regular file)");
  EXPECT_EQ(r.missing_sample[1], (photos_ / "p2.jpg").string() + " (not found)");
  EXPECT_EQ(photo_rows(), 27);  // the restored library, seen by the live connection
  EXPECT_EQ(db_->lock()->query_i64("SELECT COUNT(*) FROM photos WHERE filename = 'later.jpg'"), 0);

  // The previous database is kept beside the live one; no staging file remains.
  int kept = 0;
  for (const auto& n : names_in(data_)) {
    if (n.rfind("glimmerdeck.db.pre-restore-", 0) == 0) {
      ++kept;
      db::Connection old(data_ / n, db::Connection::Flags::ReadOnly);
      // 28 rows show that the kept file is the library from just before the restore, with
      // later.jpg still in it.
      EXPECT_EQ(old.query_i64("SELECT COUNT(*) FROM photos"), 28);
    } else {
      EXPECT_TRUE(n == "glimmerdeck.db" || n == "glimmerdeck.db-wal" || n == "glimmerdeck.db-shm") << n;
    }
  }
  EXPECT_EQ(kept, 1);
  // A folder that does not exist finds nothing and still restores.
  const auto none = import_backup(zip.string(), *db_, db_path_, (dir_.path() / "nowhere").string());
  // This second restore replaces a database that has already been restored once, through the same
  // live handle.
  EXPECT_EQ(none.originals_found, 0);
}

// The photo tree copied to a new disk and restored into a fresh home: every
// original is found by its place in the tree, the rows point into the copy
// and the library's root moves there. When only some are found, by place or
// by bare name, those rows move and the root stays.
TEST_F(Backup, RestoreRelinksOriginalsWhereTheyAreFound) {
  const std::vector<std::string> names = {"2023/a.jpg", "2024/jan/b.jpg", "c.jpg"};
  for (const auto& n : names) {
    fs::create_directories((photos_ / n).parent_path());
    std::ofstream(photos_ / n) << n;
    add_photo(n, sha_of(n).c_str());
  }
  const fs::path zip = archive();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> copies;  // stored name -> place in the new folder
    std::int64_t found;
    bool root_moves;
  };
  // In the flat case 2023/a.jpg lies directly in the new folder, so only its bare name can match,
  // while c.jpg is at its old place. With 2024/jan/b.jpg missing, 2 of 3 are found and the root
  // must stay.
  const Case cases[] = {
      {"the whole tree", {{"2023/a.jpg", "2023/a.jpg"}, {"2024/jan/b.jpg", "2024/jan/b.jpg"}, {"c.jpg", "c.jpg"}}, 3,
       true},
      {"flat, one missing", {{"2023/a.jpg", "a.jpg"}, {"c.jpg", "c.jpg"}}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New folders for each case, so that files copied for the whole tree can't be found again in
    // the flat one.
    testkit::TempDir fresh, disk;
    fs::create_directories(fresh.path() / "data");
    const fs::path db_path = fresh.path() / "data" / "glimmerdeck.db";
    auto home_db = db::open_database(db_path);
    for (const auto& [from, to] : c.copies) {
      fs::create_directories((disk.path() / to).parent_path());
      fs::copy_file(photos_ / from, disk.path() / to);
    }
    const BackupImportReport r = import_backup(zip.string(), *home_db, db_path, disk.path().string());
    EXPECT_EQ(r.originals_found, c.found);
    EXPECT_EQ(r.originals_missing, 3 - c.found);
    // Locked only after import_backup has returned, since the restore works on this same database
    // handle.
    auto conn = home_db->lock();
    for (const auto& n : names) {
      // The count is checked first because the optional is dereferenced. A missing or doubled row
      // gives an empty path, which then fails the comparison instead of crashing the test.
      const std::string path = conn->query_i64("SELECT COUNT(*) FROM photos WHERE filename = ?1", n) == 1
                                   ? *conn->query_opt_text("SELECT path FROM photos WHERE filename = ?1", n)
                                   : std::string();
      // Starts from the path stored before the restore and changes only for copied files, so a
      // missing original is expected to keep its old path.
      std::string want = (photos_ / n).string();
      for (const auto& [from, to] : c.copies)
        if (from == n) want = (disk.path() / to).string();
      EXPECT_EQ(path, want) << n;
    }
    EXPECT_EQ(conn->query_opt_text("SELECT root_path FROM libraries WHERE id = 1"),
              c.root_moves ? disk.path().string() : photos_.string());
  }
}

TEST_F(Backup, BadArchivesLeaveTheLibraryAsItWas) {
  add_photo("a.jpg", "h");
  const fs::path good = archive();
  const std::string db_bytes = ZipReader(good).read("db/glimmerdeck.db", 1ull << 32);
  const std::string manifest = ZipReader(good).read("manifest.json", 1 << 20);
  // Added after the archive was made, so the live library has two rows and the archive one. A
  // restore that wrongly went through would show as a count of 1.
  add_photo("b.jpg", "h");

  // Writes the members in the given order through the normal writer, so each archive is a valid
  // zip and only its content is at fault.
  auto craft = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> members) {
    const fs::path p = dir_.path() / name;
    ZipWriter w(p);
    for (auto& [n, bytes] : members) w.add_bytes(n, bytes);
    w.finish();
    return p;
  };
  // Changes the first match only. The text must contain from: otherwise find returns npos and
  // replace throws, so a change in the manifest's layout can't quietly turn a bad archive into a
  // good one.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const fs::path not_zip = dir_.path() / "not.zip";
  std::ofstream(not_zip) << "plain text, not an archive";
  const fs::path other_db = dir_.path() / "other.db";
  {
    db::Connection o(other_db);
    o.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  }
  // A copy of the archived database changed by `sql` (run outside WAL mode,
  // so the file alone holds the result).
  auto changed_db = [&](const std::string& name, const std::string& sql) {
    const fs::path p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << db_bytes;
    {
      db::Connection c(p);
      c.execute_batch("PRAGMA journal_mode = DELETE;");
      c.execute_batch(sql);
    }
    // Read after the inner block has closed the connection, so the changes are complete in the
    // file.
    return read_file(p);
  };
  const std::string newer_schema = changed_db("newer.db", "INSERT INTO schema_version (version) VALUES (99);");
  // SQLite applies a new page size only when VACUUM rebuilds the file, and not in WAL mode, so
  // this relies on the journal mode set inside changed_db.
  const std::string big_pages = changed_db("pages.db", "PRAGMA page_size = 8192; VACUUM;");
  // One damaged page: the photos table's root claims 200 cells it does not
  // have. The file still opens; only the integrity check sees it.
  std::string damaged = db_bytes;
  {
    // A scratch copy, opened only to find where the photos table starts; the damage is done to the
    // bytes in memory.
    const fs::path p = dir_.path() / "damaged-probe.db";
    std::ofstream(p, std::ios::binary) << db_bytes;
    db::Connection c(p);
    const auto root = c.query_i64("SELECT rootpage FROM sqlite_master WHERE name = 'photos'");
    const auto page_size = c.query_i64("PRAGMA page_size");
    // SQLite numbers its pages from 1, so with 4096-byte pages root page 5 would start at byte
    // 16384.
    const std::size_t at = static_cast<std::size_t>((root - 1) * page_size);
    // Page 1 begins with the 100-byte file header, which would shift the offsets used below.
    ASSERT_GT(root, 1);
    ASSERT_EQ(damaged[at], '\x0d');  // a table leaf
    // Bytes 3 and 4 of the page header hold the number of cells, high byte first, so 0 and 200
    // read as 200.
    damaged[at + 3] = 0;
    damaged[at + 4] = static_cast<char>(200);
  }
  std::string random(8192, '\0');
  // Computed from the index instead of a random source, so the bytes are the same on each run. The
  // first one is 0, so the text never starts like an SQLite file.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);

  // Only the start of the message is compared, because several of them end in text that varies,
  // such as a path or the system's own wording.
  struct Case {
    fs::path zip;
    const char* printed_prefix;
  };
  // The numbers follow from the inputs. 1ull << 50 is 1125899906842624, and 96 MiB plus the 16
  // header bytes is 100663312. The fat manifest has 1052672 spaces, exactly 1 MiB plus 4 KiB for
  // one row, so the manifest text itself takes it over. Without a database there are no rows, and
  // 1 MiB of spaces is enough. Those prefixes stop at the digits that the manifest's own length
  // could change.
  const Case cases[] = {
      {dir_.path() / "absent.zip", "Other: open backup: "},
      {not_zip, "Other: read zip: "},
      {craft("nomanifest.zip", {{"db/glimmerdeck.db", db_bytes}}), "Invalid input: backup missing manifest.json"},
      {craft("v2.zip", {{"manifest.json", replace(manifest, "\"version\": 1", "\"version\": 2")},
                        {"db/glimmerdeck.db", db_bytes}}),
       "Invalid input: backup version 2 is newer than this app supports (1)"},
      {craft("nocount.zip", {{"manifest.json", replace(manifest, "\"photo_count\": 1,", "")},
                             {"db/glimmerdeck.db", db_bytes}}),
       "Invalid input: manifest parse: missing field `photo_count`"},
      {craft("short.zip", {{"manifest.json", "[1, \"t\", 1]"}}),
       "Invalid input: manifest parse: invalid length 3, expected struct BackupManifest with 7 elements"},
      {craft("nodb.zip", {{"manifest.json", manifest}}), "Invalid input: backup missing db/glimmerdeck.db"},
      {craft("random.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", random}}),
       "Invalid input: backup database is not a GlimmerDeck library: "},
      {craft("foreign.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", read_file(other_db)}}),
       "Invalid input: backup database is not a GlimmerDeck library: "},
      {craft("escape.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", db_bytes}, {"../x", "x"}}),
       "Invalid input: backup archive member has an unsafe name: ../x"},
      {craft("absolute.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", db_bytes}, {"/etc/x", "x"}}),
       "Invalid input: backup archive member has an unsafe name: /etc/x"},
      {craft("newer.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", newer_schema}}),
       "Invalid input: backup database is not a GlimmerDeck library: schema version 99 is newer than this app's "},
      {craft("pages.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", big_pages}}),
       "Invalid input: backup database is not a GlimmerDeck library: page size 8192 differs from the library's 4096"},
      {craft("damaged.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", damaged}}),
       "Invalid input: backup database is not a GlimmerDeck library: integrity check failed: *** in database main ***"},
      {declaring(dir_.path() / "huge.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", db_bytes}}, 1ull << 50),
       "Other: copy db: 1125899906842624 bytes do not fit in the free space of "},
      // Refused from the archive's directory and the member's first bytes,
      // before anything is unpacked.
      {craft("headerless.zip", {{"manifest.json", manifest}, {"db/glimmerdeck.db", "SQLite format 2 and more text"}}),
       "Invalid input: backup database is not a GlimmerDeck library: the database member does not start with the "
       "SQLite header"},
      {craft("bomb.zip", {{"manifest.json", manifest},
                          {"db/glimmerdeck.db", std::string("SQLite format 3\0", 16) + std::string(96u << 20, '\0')}}),
       "Invalid input: backup database member is refused: it declares 100663312 bytes packed into "},
      // The manifest is bounded before it is parsed: by the member ratio
      // rule, and by 4 KiB for each of the database's photo rows (one here)
      // plus 1 MiB.
      {craft("manifest-bomb.zip",
             {{"manifest.json", std::string(65u << 20, ' ') + manifest}, {"db/glimmerdeck.db", db_bytes}}),
       "Invalid input: backup manifest is refused: it declares 68157"},
      {craft("fat-manifest.zip", {{"manifest.json", std::string((1u << 20) + 4096, ' ') + manifest},
                                  {"db/glimmerdeck.db", db_bytes}}),
       "Invalid input: backup manifest is refused: it declares 1052"},
      {craft("fat-nodb.zip", {{"manifest.json", std::string(1u << 20, ' ') + manifest}}),
       "Invalid input: backup manifest is refused: it declares 1048"},
  };
  // Taken after the archives are built, because craft and changed_db write beside data_ and not in
  // it. Each refusal has to leave this listing as it is, with no staging file and no pre-restore
  // copy.
  const auto before = names_in(data_);
  for (const auto& c : cases) {
    try {
      import_backup(c.zip.string(), *db_, db_path_, photos_.string());
      ADD_FAILURE() << c.zip;
    } catch (const AppError& e) {
      // Calling rfind with position 0 looks only at the start of the text, so this is a prefix
      // test and the printed message shows up on failure.
      EXPECT_EQ(e.printed().rfind(c.printed_prefix, 0), 0u) << c.zip << ": " << e.printed();
    }
    // Checked after each case instead of once at the end, so the archive that changed the library
    // is the one named.
    EXPECT_EQ(photo_rows(), 2) << c.zip;
    EXPECT_EQ(names_in(data_), before) << c.zip;
  }
  // Version 0 passes.
  const auto r = import_backup(
      craft("v0.zip", {{"manifest.json", replace(manifest, "\"version\": 1", "\"version\": 0")},
                       {"db/glimmerdeck.db", db_bytes}})
          .string(),
      *db_, db_path_, photos_.string());
  EXPECT_EQ(r.photos_in_manifest, 1);
  // Down from two rows to the archive's one. The same database and handle that refused the bad
  // archives accept a good one, so the refusals left nothing blocked.
  EXPECT_EQ(photo_rows(), 1);
}

}  // namespace
}  // namespace glimmerdeck::backup
