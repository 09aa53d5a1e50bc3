/*
 * Pins how exported files get their names: output_name turns a pattern or the photo's own stem
 * into a name, output_extension settles the ending, and UniqueNames keeps the results of one call
 * apart. The first two are checked as independent calls. UniqueNames remembers what it has handed
 * out, so its checks depend on the order of the claims.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "export/names.h"

namespace gx = glimmerdeck::exporting;
using glimmerdeck::AppError;

namespace {

// One row of the table. Rows are filled by position, so the fields must stay in this order. An
// absent pattern and an empty one are different inputs that must give the same name.
struct NameCase {
  const char* label;
  std::optional<std::string> pattern;
  const char* filename;
  std::uint32_t n;
  const char* camera;
  std::optional<std::string> captured_at;
  const char* ext;
  const char* expected;
};

TEST(ExportNames, Table) {
  // The T between date and time matters: this form fills the date and time tokens, while the same
  // moment written with a space leaves them as typed.
  const std::string T = "2024-05-17T09:30:00";
  const NameCase cases[] = {
      {"stem without pattern", std::nullopt, "IMG_0001.HEIC", 1, "", std::nullopt, "jpg", "IMG_0001.jpg"},
      {"last extension only", std::nullopt, "a.b.png", 1, "", std::nullopt, "jpg", "a.b.jpg"},
      {"leading dot is its own stem", std::nullopt, ".name", 1, "", std::nullopt, "jpg", ".name.jpg"},
      {"empty pattern counts as absent", std::string(), "IMG.jpg", 1, "", std::nullopt, "jpg", "IMG.jpg"},
      {"date and counter", "{date:YYYY-MM-DD}_{nnn}", "x.jpg", 3, "", T, "jpg", "2024-05-17_003.jpg"},
      {"undated photo", "{date:YYYY-MM-DD}_{date:YYYYMMDD}_{time:HHMM}_{nnn}", "x.jpg", 3, "", std::nullopt, "jpg",
       "undated_undated_{time:HHMM}_003.jpg"},
      {"space form keeps date tokens", "{date:YYYY-MM-DD}", "x.jpg", 1, "", "2024-05-17 09:30:00", "jpg",
       "{date:YYYY-MM-DD}.jpg"},
      {"compact date and time", "{date:YYYYMMDD}-{time:HHMM}", "x.jpg", 1, "", T, "png", "20240517-0930.png"},
      {"nn pads to two", "{nn}", "x.jpg", 7, "", std::nullopt, "jpg", "07.jpg"},
      {"nn is at least two", "{nn}", "x.jpg", 123, "", std::nullopt, "jpg", "123.jpg"},
      {"nnnn", "{nnnn}", "x.jpg", 42, "", std::nullopt, "jpg", "0042.jpg"},
      {"name replaced first", "{name}", "IMG{n}.jpg", 1, "", std::nullopt, "jpg", "IMG1.jpg"},
      {"camera sanitised", "{camera}_{n}", "x.jpg", 2, "A/B:C*?\"<>|\\", std::nullopt, "jpg",
       "A_B_C________2.jpg"},
      {"name sanitised", "{name}", "a:b.jpg", 1, "", std::nullopt, "jpg", "a_b.jpg"},
      {"unknown braces stay", "{foo}_{n}", "x.jpg", 5, "", std::nullopt, "webp", "{foo}_5.webp"},
      {"subfolder pattern", "sub/{n}", "x.jpg", 1, "", std::nullopt, "jpg", "sub/1.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gx::output_name(c.pattern, c.filename, c.n, c.camera, c.captured_at, c.ext), c.expected) << c.label;
  }
}

TEST(ExportNames, PatternsLeavingTheFolderAreInvalid) {
  // ".." anywhere in the pattern and NUL (which would cut the name short) too.
  for (const std::string& p : {std::string("/tmp/{n}"), std::string("../{n}"), std::string("a/../../{n}"),
                              std::string("a..b"), std::string(".."), std::string("a\0b", 3)}) {
    try {
      gx::output_name(p, "x.jpg", 1, "", std::nullopt, "jpg");
      // Reached only when nothing was thrown. It records the failure without ending the test, so
      // the remaining patterns are still tried.
      ADD_FAILURE() << p;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Invalid) << p;
    }
  }
  // A photo's own name may hold "..": it is sanitised, not a pattern.
  EXPECT_EQ(gx::output_name(std::string("{name}"), "a..b.jpg", 1, "", std::nullopt, "jpg"), "a..b.jpg");
}

TEST(ExportNames, Extensions) {
  EXPECT_EQ(gx::output_extension("original", "/p/IMG.HEIC"), "HEIC");
  EXPECT_EQ(gx::output_extension("original", "/p/noext"), "jpg");
  EXPECT_EQ(gx::output_extension("png", "/p/a.jpg"), "png");
  EXPECT_EQ(gx::output_extension("webp", "/p/a.jpg"), "webp");
  // An unknown format and an empty one both fall back to jpg, as does "original" for a file
  // without an extension.
  EXPECT_EQ(gx::output_extension("tiff", "/p/a.jpg"), "jpg");
  EXPECT_EQ(gx::output_extension("", "/p/a.jpg"), "jpg");
}

TEST(ExportNames, UniqueWithinOneCall) {
  gx::UniqueNames names;
  EXPECT_EQ(names.claim("IMG_0001.jpg"), "IMG_0001.jpg");
  EXPECT_EQ(names.claim("IMG_0001.jpg"), "IMG_0001_2.jpg");
  // Names are compared without regard to case, and _2 is already taken, so this claim gets _3 but
  // keeps its own spelling.
  EXPECT_EQ(names.claim("img_0001.JPG"), "img_0001_3.JPG");
  // A name that was handed out with a suffix counts as taken too, so claiming it outright adds a
  // second suffix.
  EXPECT_EQ(names.claim("IMG_0001_2.jpg"), "IMG_0001_2_2.jpg");
  EXPECT_EQ(names.claim("sub.d/x"), "sub.d/x");
  // The dot belongs to the folder, not to an extension, so the suffix goes at the very end.
  EXPECT_EQ(names.claim("sub.d/x"), "sub.d/x_2");
}

}  // namespace
