// Takeout import: the strict sidecar reader, capture times, and a whole
// export tree with companions found by case, albums, trash and skipped files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "import/takeout.h"
#include "metadata/exif_fixture.h"
#include "support/temp_home.h"

namespace glimmerdeck::import {
namespace {

namespace fs = std::filesystem;
using namespace testfx;
using OJson = nlohmann::ordered_json;

// One sidecar carries all the members the reader takes, plus "formatted" and "other", which it
// must step over without failing. The integer -2 is accepted as a coordinate and comes back as
// -2.0.
TEST(TakeoutSidecar, StrictReader) {
  auto full = parse_sidecar(
      R"({"title":"T","description":"D","photoTakenTime":{"timestamp":"5","formatted":"x"},)"
      R"("geoData":{"latitude":1.5,"longitude":-2},"favorited":true,"other":[1,{"a":2}]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->title, "T");
  EXPECT_EQ(full->description, "D");
  EXPECT_EQ(full->timestamp, "5");
  EXPECT_EQ(full->latitude, 1.5);
  EXPECT_EQ(full->longitude, -2.0);
  EXPECT_EQ(full->favorited, true);

  // A JSON null counts as an absent member, both for a plain value and for the whole
  // photoTakenTime object, and does not make the sidecar invalid.
  auto nulls = parse_sidecar(R"({"title":null,"photoTakenTime":null,"geoData":{"latitude":null},"favorited":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->title || nulls->timestamp || nulls->latitude || nulls->favorited);

  // Each text must be refused as a whole, not just lose the offending member: a wrong type for a
  // known member, a repeated key, a root that is no object, text cut short, and empty text. The
  // repeated "k" sits inside the unknown member "x", so the duplicate check also has to cover
  // parts the reader otherwise ignores.
  for (const char* bad : {R"({"title":5})", R"({"photoTakenTime":{"timestamp":5}})", R"({"favorited":"true"})",
                          R"({"geoData":{"latitude":"1"}})", R"({"geoData":[]})", R"({"title":"a","title":"b"})",
                          R"({"x":{"k":1,"k":2}})", R"([])", R"({"title":"a")", ""}) {
    EXPECT_FALSE(parse_sidecar(bad)) << bad;
  }
}

TEST(TakeoutSidecar, CaptureTimeText) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // 1700000000 is 19675 whole days plus 80000 seconds, hence 22:13:20. The accepted range runs
  // from the first second of year 0 to the last of year 9999, and one second beyond either end
  // gives nothing. Of the last two cases, the first does not fit in 64 bits; the second is the
  // smallest 64-bit value, so it fits but lies far outside the years allowed.
  for (const auto& c : {Case{"0", "1970-01-01T00:00:00"}, Case{"-1", "1969-12-31T23:59:59"},
                        Case{"+5", "1970-01-01T00:00:05"}, Case{"1700000000", "2023-11-14T22:13:20"},
                        Case{"253402300799", "9999-12-31T23:59:59"}, Case{"-62167219200", "0000-01-01T00:00:00"},
                        Case{"253402300800", std::nullopt}, Case{"-62167219201", std::nullopt},
                        Case{" 5", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                        Case{"5 ", std::nullopt}, Case{"1.5", std::nullopt},
                        Case{"99999999999999999999", std::nullopt}, Case{"-9223372036854775808", std::nullopt}}) {
    EXPECT_EQ(takeout_time_text(c.in), c.out) << c.in;
  }
}

class Sink final : public core::EventSink {
 public:
  // Events with other names are dropped, so an index into `events` counts progress reports only.
  // The lock covers the append; the tests read the vector without it, after the import call has
  // returned.
  void emit(std::string_view name, const OJson& payload) override {
    std::lock_guard lock(mutex_);
    if (name == "takeout-progress") events.push_back(payload);
  }
  std::vector<OJson> events;

 private:
  std::mutex mutex_;
};

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so an import started afterwards reads the whole text.
  std::ofstream(p, std::ios::binary) << text;
}

std::int64_t add_library(const db::DbHandle& db) {
  auto conn = db->lock();
  conn->execute("INSERT INTO libraries (uuid, name, root_path) VALUES ('u', 'L', '/l')");
  // The row id belongs to the connection's latest insert, so it is read while `conn` is still held
  // from the insert above.
  return conn->last_insert_rowid();
}

// The Takeout import with no throttle and no pause on battery.
auto import_unhindered(Sink& sink, const db::DbHandle& db, std::int64_t library, const fs::path& root) {
  ScanHooks hooks;
  hooks.throttle = [] {};
  hooks.pause_on_battery = [] { return false; };
  return import_takeout_folder(sink, db, library, root, hooks);
}

TEST(TakeoutImport, ExportTreeIntoLibrary) {
  testkit::TempHome home;
  struct Form {
    const char* what;
    bool trailing_slash;
    bool relative;
  };
  for (auto form : {Form{"trailing slash", true, false}, Form{"relative", false, true}}) {
    SCOPED_TRACE(form.what);
    // Each form gets its own folder and database, so the counts below start from zero both times.
    testkit::TempDir dir;
    auto db = db::open_database(dir.path() / "lib.db");
    const fs::path root = dir.path() / "Takeout";
    const Bytes jpeg = jpeg_with_exif(32, 24, canon_tiff());
    // All six files hold the same bytes, and the import is still expected to count six photos.
    for (const char* media : {"Trip/IMG_1.jpg", "Trip/IMG_2.JPG", "Trash/IMG_3.jpg", "Trip/BX1.jpg", "Trip/big.jpg",
                              "Trip/bad.jpg"}) {
      fs::create_directories((root / media).parent_path());
      write_bytes(root / media, jpeg);
    }
    write_text(root / "Trip/IMG_1.jpg.json",
               R"({"title":"Beach","description":"Sun","photoTakenTime":{"timestamp":"1700000000"},)"
               R"("geoData":{"latitude":48.5,"longitude":2.25},"favorited":true})");
    // This side file replaces the photo's extension instead of following it, and the photo's is in
    // capitals. Its 0/0 position must not be stored as a location; the exif counts below check
    // that.
    write_text(root / "Trip/IMG_2.json", R"({"title":"Second","favorited":false,"geoData":{"latitude":0,"longitude":0}})");
    write_text(root / "Trash/IMG_3.jpg.json", R"({"title":"Gone"})");
    // In an SQL LIKE pattern "_" matches any character, so a lookup that used this name unescaped
    // would hit BX1.jpg. That photo must keep a NULL title.
    write_text(root / "Trip/B_1.json", R"({"title":"not mine"})");  // B_1.jpg is missing
    // The title alone is 1048576 bytes and the JSON around it adds 12, so the file is just over 1
    // MiB. The photo is imported, but this side file is not applied.
    write_text(root / "Trip/big.jpg.json", R"({"title":")" + std::string(1 << 20, 'x') + R"("})");
    write_text(root / "Trip/bad.jpg.json", R"({"title":"a","title":"b"})");
    const std::int64_t library = add_library(db);
    std::int64_t trip = 0;
    {
      auto conn = db->lock();
      conn->execute("INSERT INTO albums (uuid, name, type) VALUES ('a1', 'Trip', 'smart')");
      trip = conn->last_insert_rowid();
    }
    fs::path given = root;
    // The working directory belongs to the whole process, so it is saved here. It is put back
    // right after the import, before the first ASSERT that could leave the test early.
    const fs::path cwd = fs::current_path();
    if (form.relative) {
      fs::current_path(dir.path());
      given = "Takeout";
    }
    // With the slash, the path's last component is empty, so code that takes the folder's name or
    // parent from it would get a different answer than for the plain root.
    if (form.trailing_slash) given = root.string() + "/";
    Sink sink;
    auto result = import_unhindered(sink, db, library, given);
    fs::current_path(cwd);

    // The three recovered are IMG_1, IMG_2 and IMG_3; big.jpg and bad.jpg have side files that are
    // refused, and BX1.jpg has none. Two albums are detected although the database ends with one
    // album row.
    EXPECT_EQ(result.to_json().dump(), R"({"photos_imported":6,"metadata_recovered":3,"albums_detected":2})");
    ASSERT_EQ(sink.events.size(), 4u);
    // The dumps are compared as text, so the order of the members matters too. "current" must
    // repeat the path just as it was given, with its slash or still relative.
    EXPECT_EQ(sink.events[0].dump(), OJson({{"phase", "scanning"}, {"processed", 0}, {"total", 0},
                                            {"current", given.string()}}).dump());
    EXPECT_EQ(sink.events[1].dump(), R"({"phase":"recovering","processed":0,"total":0,"current":""})");
    EXPECT_EQ(sink.events[2].dump(), R"({"phase":"albums","processed":0,"total":2,"current":""})");
    EXPECT_EQ(sink.events[3].dump(), R"({"phase":"done","processed":3,"total":6,"current":""})");

    auto conn = db->lock();
    // A column name cannot be a bound parameter, so it is pasted into the SQL; callers pass
    // literals only. A NULL column comes back as the text "NULL".
    auto photo = [&](const std::string& name, const std::string& column) {
      auto st = conn->prepare("SELECT " + column + " FROM photos WHERE filename = ?1");
      st.bind(1, name);
      EXPECT_TRUE(st.step()) << name;
      return st.opt_text(0).value_or("NULL");
    };
    EXPECT_EQ(photo("IMG_1.jpg", "title"), "Beach");
    EXPECT_EQ(photo("IMG_1.jpg", "description"), "Sun");
    EXPECT_EQ(photo("IMG_1.jpg", "captured_at"), "2023-11-14T22:13:20");
    EXPECT_EQ(photo("IMG_1.jpg", "CAST(favorite AS TEXT)"), "1");
    EXPECT_EQ(photo("IMG_2.JPG", "title"), "Second");
    EXPECT_EQ(photo("IMG_2.JPG", "CAST(favorite AS TEXT)"), "0");
    EXPECT_EQ(photo("IMG_3.jpg", "title"), "Gone");
    EXPECT_EQ(photo("BX1.jpg", "title"), "NULL");
    EXPECT_EQ(photo("big.jpg", "title"), "NULL");
    EXPECT_EQ(photo("bad.jpg", "title"), "NULL");
    // All six photos share the same embedded EXIF, so the single position can only come from the
    // side file of IMG_1.jpg.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM exif WHERE gps_lat IS NOT NULL"), 1);
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM exif WHERE gps_lat = 48.5 AND gps_lng = 2.25"), 1);
    // The existing album is reused whatever its type; the trash gives none.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM albums"), 1);
    // Trip holds five photos, but only IMG_1 and IMG_2 had a side file applied, and only those two
    // are linked.
    EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM album_photos WHERE album_id = ?1", trip), 2);
  }
}

// Newer exports name side files "<file>.supplemental-metadata.json" and cut
// long names short; each form still reaches its photo. A name that is not a
// cut of that word reaches nothing.
TEST(TakeoutImport, SupplementalMetadataSideFilesAndTheirCutForms) {
  testkit::TempHome home;
  testkit::TempDir dir;
  auto db = db::open_database(dir.path() / "lib.db");
  const fs::path root = dir.path() / "Takeout" / "Photos from 2023";
  fs::create_directories(root);
  const Bytes jpeg = jpeg_with_exif(32, 24, canon_tiff());
  // ".supplemental-metad" and ".suppl" are beginnings of the full word. ".supper" shares "supp"
  // with it and then differs, so IMG_4.jpg must get nothing.
  const char* sides[][2] = {{"IMG_1.jpg", "IMG_1.jpg.supplemental-metadata.json"},
                            {"IMG_2.jpg", "IMG_2.jpg.supplemental-metad.json"},
                            {"IMG_3.jpg", "IMG_3.jpg.suppl.json"},
                            {"IMG_4.jpg", "IMG_4.jpg.supper.json"}};
  for (const auto& [media, side] : sides) {
    write_bytes(root / media, jpeg);
    // The description names its photo, so a side file applied to the wrong one shows up even
    // though the images are identical.
    write_text(root / side, R"({"description":"Said )" + std::string(media) +
                                R"(","photoTakenTime":{"timestamp":"1700000000"}})");
  }
  const std::int64_t library = add_library(db);
  Sink sink;
  const auto result = import_unhindered(sink, db, library, dir.path() / "Takeout");
  EXPECT_EQ(result.metadata_recovered, 3u);
  auto conn = db->lock();
  for (const char* media : {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"}) {
    auto st = conn->prepare("SELECT description, captured_at FROM photos WHERE filename = ?1");
    st.bind(1, std::string(media));
    ASSERT_TRUE(st.step()) << media;
    EXPECT_EQ(st.opt_text(0), "Said " + std::string(media));
    EXPECT_EQ(st.opt_text(1), "2023-11-14T22:13:20") << media;
  }
  // A count of 1 shows both that the photo was imported and that its description stayed empty.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM photos WHERE filename = 'IMG_4.jpg' AND description IS NULL"), 1);
}

// Progress every 50 applied sidecars, and names that are not UTF-8: the
// photo is found by the bytes the scan stored, the folder gives no album.
TEST(TakeoutImport, ProgressEveryFiftyAndNamesThatAreNotUtf8) {
  testkit::TempHome home;
  testkit::TempDir dir;
  auto db = db::open_database(dir.path() / "lib.db");
  const fs::path root = dir.path() / "Takeout";
  const Bytes jpeg = jpeg_with_exif(8, 8, canon_tiff());
  for (int i = 0; i < 100; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    fs::create_directories(root / "Trip");
    write_bytes(root / "Trip" / name, jpeg);
    write_text(root / "Trip" / (name + ".json"), R"({"title":"t"})");
  }
  // A lone 0xE9 byte followed by these characters is not valid UTF-8. Linux file names are plain
  // bytes, so such a folder and file can still be created.
  const fs::path odd_dir = root / "Tr\xe9s";
  const fs::path odd = odd_dir / "caf\xe9.jpg";
  fs::create_directories(odd_dir);
  write_bytes(odd, jpeg);
  write_text(odd_dir / "caf\xe9.json", R"({"title":"Caf\u00e9","favorited":true})");
  const std::int64_t library = add_library(db);
  Sink sink;
  auto result = import_unhindered(sink, db, library, root);
  EXPECT_EQ(result.to_json().dump(), R"({"photos_imported":101,"metadata_recovered":101,"albums_detected":1})");

  std::vector<std::string> phases;
  for (const auto& e : sink.events) phases.push_back(e["phase"].get<std::string>());
  ASSERT_EQ(phases, (std::vector<std::string>{"scanning", "recovering", "recovering", "recovering", "albums", "done"}));
  // Events 2 and 3 are the reports after 50 and 100 side files: 50 * (2 - 1) and 50 * (3 - 1). The
  // 101st completes no further fifty, so it appears only in "done".
  for (int k : {2, 3}) {
    const auto& e = sink.events[static_cast<std::size_t>(k)];
    EXPECT_EQ(e["processed"], 50 * (k - 1));
    EXPECT_EQ(e["total"], 101);
    const std::string current = e["current"].get<std::string>();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Which photo is named depends on the processing order, which the test leaves open.
    EXPECT_EQ(current.rfind(root.string() + "/", 0), 0u) << current;
    EXPECT_TRUE(current.ends_with(".jpg")) << current;
  }
  EXPECT_EQ(sink.events[5].dump(), R"({"phase":"done","processed":101,"total":101,"current":""})");

  auto conn = db->lock();
  auto st = conn->prepare("SELECT title, favorite FROM photos WHERE path = ?1");
  // The path is bound as its raw bytes; any conversion to valid UTF-8 would change them and miss
  // the stored row.
  st.bind(1, std::string_view(odd.native()));
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "Caf\u00e9");
  EXPECT_EQ(st.get_i64(1), 1);
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM albums"), 1);
  // The 100 photos in Trip are linked; the one in the oddly named folder is imported and titled
  // but joins no album.
  EXPECT_EQ(conn->query_i64("SELECT COUNT(*) FROM album_photos"), 100);
}

}  // namespace
}  // namespace glimmerdeck::import
