// The user's rotation in exports: every combination of rotation, saved edit
// record and "apply edits" (export_photo) or re-encode (export_photos), on a
// plain photo and on one stored sideways with EXIF orientation 6.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/connection.h"
#include "export/export.h"
#include "imaging/decode.h"
#include "support/app_library.h"
#include "support/oriented_photo.h"
#include "support/probes.h"
#include "support/temp_home.h"
#include "util/text.h"

namespace glimmerdeck::exporting {
namespace {

namespace fs = std::filesystem;
using testkit::bytes_of;

// 64 × 48 as stored, mid grey with a red 16 × 16 square in the stored
// top-left corner; EXIF orientation `code` (1: none to apply).
fs::path corner_photo(const fs::path& file, int code) {
  testkit::write_jpeg_with_orientation(file, testkit::grey_with_red_box(64, 48, 0, 0, 16, 16), code);
  return file;
}

struct Library : testkit::AppLibrary {
  using AppLibrary::AppLibrary;
  std::int64_t add(const fs::path& file, int rotation, bool record) {
    auto conn = state->db->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, orientation) VALUES (?1, ?2, ?3, ?4, 1, ?5)",
        util::uuid_v4(), library_id, file.string(), file.filename().string(), rotation);
    const std::int64_t id = conn->last_insert_rowid();
    if (record) {
      conn->execute("INSERT INTO edits (photo_id, version, params_json) VALUES (?1, 1, '{\"exposure\":0.2}')", id);
    }
    return id;
  }
};

// Which corner holds red: 0 top-left, 1 top-right, 2 bottom-right,
// 3 bottom-left (the stored top-left after that many clockwise quarter
// turns); -1 when none or several do.
int red_corner(const imaging::Image& img) {
  const float at[4][2] = {{0.1f, 0.1f}, {0.9f, 0.1f}, {0.9f, 0.9f}, {0.1f, 0.9f}};
  int found = -1;
  for (int c = 0; c < 4; ++c) {
    if (!testkit::red_at(img, at[c][0], at[c][1])) continue;
    if (found >= 0) return -1;
    found = c;
  }
  return found;
}

// The exported file shows the photo turned by `turns` quarter turns:
// the turned size and the red corner where the turns put it.
void expect_turned(const fs::path& out, int turns, const std::string& cell) {
  const imaging::Image img = imaging::decode_file(out);
  EXPECT_EQ(img.width, turns % 2 ? 48u : 64u) << cell;
  EXPECT_EQ(img.height, turns % 2 ? 64u : 48u) << cell;
  EXPECT_EQ(red_corner(img), turns) << cell;
}

TEST(RotationExport, EveryRotationRecordAndMode) {
  testkit::TempDir dir;
  Library lib(dir.path());
  for (int code : {1, 6}) {
    const fs::path source = corner_photo(dir.path() / fmt::format("src{}.jpg", code), code);
    const std::string original = bytes_of(source);
    for (int rotation : {0, 90, 180, 270}) {
      for (bool record : {false, true}) {
        // One file per row: a library holds a path once.
        const fs::path file = dir.path() / fmt::format("p{}-{}-{}.jpg", code, rotation, record);
        fs::copy_file(source, file);
        const std::int64_t id = lib.add(file, rotation, record);
        const int turns = ((code == 6 ? 1 : 0) + rotation / 90) % 4;
        // export_photo: a byte copy unless edits apply and there is a
        // rotation or a record to apply.
        for (bool apply : {false, true}) {
          const std::string cell = fmt::format("code {} rotation {} record {} applyEdits {}", code, rotation, record, apply);
          const fs::path out = dir.path() / fmt::format("one-{}-{}.jpg", id, apply);
          export_photo(*lib.state, id, out.string(), apply);
          if (!apply || (rotation == 0 && !record)) {
            EXPECT_EQ(bytes_of(out), original) << cell;
            continue;
          }
          expect_turned(out, turns, cell);
        }
        // export_photos: re-encoded outputs are turned whatever the record;
        // "original" copies the bytes.
        for (const char* format : {"jpeg", "original"}) {
          const std::string cell = fmt::format("code {} rotation {} record {} format {}", code, rotation, record, format);
          ExportSpec spec;
          spec.format = format;
          const fs::path folder = dir.path() / fmt::format("many-{}-{}", id, format);
          export_photos(*lib.state, {id}, folder.string(), spec, false);
          const fs::path out = folder / file.filename();
          if (std::string(format) == "original") {
            EXPECT_EQ(bytes_of(out), original) << cell;
            continue;
          }
          expect_turned(out, turns, cell);
        }
      }
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::exporting
