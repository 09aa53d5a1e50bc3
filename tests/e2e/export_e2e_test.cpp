// Photo export through the real program: folder export with its zip, the
// single-photo export and their argument and lookup failures.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include <vips/vips8>

#include "db/connection.h"
#include "support/e2e.h"
#include "support/temp_home.h"

namespace glimmerdeck::testkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A uniform grey 128 in three bands. The rendering test at the end relies on this mid value, which
// leaves room to see the exposure change.
void write_jpeg(const fs::path& p, int w, int h) {
  if (VIPS_INIT("e2e") != 0) throw std::runtime_error("vips");
  vips::VImage img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + 128;
  img.cast(VIPS_FORMAT_UCHAR).jpegsave(p.c_str());
}

// The whole file as a string, for byte by byte comparison; a file that cannot be opened gives an
// empty one.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A second connection to the program's database, through which the test registers photos without
// importing them and later adds edits behind the commands.
struct Library {
  // The comma expression makes the call first and passes on only the path, so the database is set
  // up before conn opens it.
  explicit Library(E2eApp& app) : conn((app.call("get_thumbs_root"), app.db_path())) {
    db::prepare_connection(conn);
    library = conn.query_i64("SELECT id FROM libraries WHERE is_default = 1");
  }
  // Inserts a row for an existing file and returns its id. The serial number keeps the uuids
  // apart; without captured_at the photo counts as undated.
  std::int64_t photo(const fs::path& file, std::optional<std::string> captured_at = std::nullopt) {
    conn.execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, captured_at) VALUES (?1, ?2, ?3, ?4, 10, ?5)",
        "u-" + std::to_string(++serial), library, file.string(), file.filename().string(), captured_at);
    return conn.last_insert_rowid();
  }
  db::Connection conn;
  std::int64_t library = 0;
  int serial = 0;
};

std::vector<std::string> zip_names(const fs::path& archive) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  // An archive that cannot be opened gives one impossible name, so the comparison fails with a
  // readable cause instead of looking like an empty zip.
  if (!za) return {"<unreadable>"};
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) names.emplace_back(zip_get_name(za, i, 0));
  zip_close(za);
  return names;
}

TEST(ExportE2e, FolderExportWithZipAndSingleExport) {
  TempDir files;
  E2eApp app;
  Library lib(app);
  write_jpeg(files.path() / "a.jpg", 300, 200);
  write_jpeg(files.path() / "b.jpg", 300, 200);
  const auto a = lib.photo(files.path() / "a.jpg", "2024-05-17T09:30:00");
  const auto b = lib.photo(files.path() / "b.jpg");
  const std::string a_bytes = bytes_of(files.path() / "a.jpg");

  // The dot in the folder name matters: the zip lies beside the folder and takes its name with the
  // last suffix replaced, so Trip.2024 becomes Trip.zip.
  const fs::path dest = files.path() / "out" / "Trip.2024";
  // The subfolder and the dot file are there before the export, and neither may turn up among the
  // names in the zip.
  fs::create_directories(dest / "sub");
  std::ofstream(dest / ".private") << "not for the zip";
  // A quality of 150 is accepted here, whereas 300 further down is refused while the arguments are
  // read.
  const json spec = {{"max_dim", 100}, {"format", "jpeg"}, {"quality", 150},
                     {"rename_pattern", "{date:YYYY-MM-DD}_{nn}"}, {"watermark", {{"position", "tl"}}}};
  // Four ids give two files: the repeated a is exported once and the unknown 9999 is skipped. The
  // numbers do not follow the request either, as a gets 01 although b was named first.
  const json answer = app.call("export_photos", {{"photoIds", {b, a, a, 9999}}, {"destDir", dest.string()},
                                                 {"spec", spec}, {"asZip", true}});
  EXPECT_EQ(answer, (files.path() / "out" / "Trip.zip").string());
  EXPECT_TRUE(fs::exists(dest / "2024-05-17_01.jpg"));
  EXPECT_TRUE(fs::exists(dest / "undated_02.jpg"));
  EXPECT_EQ(zip_names(answer.get<std::string>()), (std::vector<std::string>{"2024-05-17_01.jpg", "undated_02.jpg"}));

  // An empty selection still creates the folder and, without asZip, answers the folder's own path.
  EXPECT_EQ(app.call("export_photos", {{"photoIds", json::array()}, {"destDir", (files.path() / "e").string()},
                                       {"spec", json::object()}, {"asZip", false}}),
            (files.path() / "e").string());
  EXPECT_TRUE(fs::is_directory(files.path() / "e"));

  // An original as the target is refused and stays as it was.
  const std::string refused =
      app.call_err("export_photos", {{"photoIds", {a}}, {"destDir", files.path().string()},
                                     {"spec", json::object()}, {"asZip", false}});
  EXPECT_EQ(refused.rfind("Invalid input: ", 0), 0u) << refused;
  // The target here is the original of another photo, b, and it is refused just the same.
  EXPECT_EQ(app.call_err("export_photo", {{"photoId", a}, {"destPath", (files.path() / "b.jpg").string()},
                                          {"applyEdits", false}})
                .rfind("Invalid input: ", 0),
            0u);
  EXPECT_EQ(bytes_of(files.path() / "a.jpg"), a_bytes);

  // A value that does not fit fails the whole argument, and the message names both the argument
  // and the command.
  const std::string bad = app.call_err("export_photos", {{"photoIds", {a}}, {"destDir", dest.string()},
                                                         {"spec", {{"quality", 300}}}, {"asZip", false}});
  EXPECT_NE(bad.find("invalid args `spec` for command `export_photos`"), std::string::npos) << bad;

  // The single export copies the original's bytes whatever the extension.
  const fs::path copy = files.path() / "copy.png";
  // applyEdits is set, but the photo has no saved edit yet, so the file is copied and not
  // rendered.
  EXPECT_EQ(app.call("export_photo", {{"photoId", a}, {"destPath", copy.string()}, {"applyEdits", true}}), json());
  EXPECT_EQ(bytes_of(copy), a_bytes);
  EXPECT_EQ(app.call_err("export_photo", {{"photoId", 9999}, {"destPath", copy.string()}, {"applyEdits", false}}),
            "Database error: Query returned no rows");

  // The latest saved edit is rendered onto the photo turned by the user's
  // rotation: grey 128 with exposure 1 comes out white, 200 × 300.
  lib.conn.execute("UPDATE photos SET orientation = 90 WHERE id = ?1", a);
  // Version 1 has empty parameters and would leave the grey as it is, so a white result shows that
  // version 2 was used.
  lib.conn.execute("INSERT INTO edits (photo_id, version, params_json) VALUES (?1, 1, '{}')", a);
  lib.conn.execute("INSERT INTO edits (photo_id, version, params_json) VALUES (?1, 2, '{\"exposure\":1}')", a);
  const fs::path edited = files.path() / "edited.jpg";
  EXPECT_EQ(app.call("export_photo", {{"photoId", a}, {"destPath", edited.string()}, {"applyEdits", true}}), json());
  {
    vips::VImage out = vips::VImage::new_from_file(edited.c_str());
    EXPECT_EQ(out.width(), 200);
    EXPECT_EQ(out.height(), 300);
    // Slightly below 255, to allow for rounding and JPEG loss.
    EXPECT_GE(out.avg(), 250.0);
  }
  // Rendering with edits and rotation has left the original untouched.
  EXPECT_EQ(bytes_of(files.path() / "a.jpg"), a_bytes);
  // An extension that names no image format fails before anything is written.
  const fs::path odd = files.path() / "edited.xyz";
  EXPECT_EQ(app.call_err("export_photo", {{"photoId", a}, {"destPath", odd.string()}, {"applyEdits", true}})
                .rfind("Image error: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(odd));
  // Version 3 is now the latest and is not JSON. The export has to fail on it rather than fall
  // back to version 2.
  lib.conn.execute("INSERT INTO edits (photo_id, version, params_json) VALUES (?1, 3, 'not json')", a);
  EXPECT_EQ(app.call_err("export_photo", {{"photoId", a}, {"destPath", edited.string()}, {"applyEdits", true}})
                .rfind("JSON error", 0),
            0u);
}

}  // namespace
}  // namespace glimmerdeck::testkit
