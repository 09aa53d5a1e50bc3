// Previews, full-size renders and the two analyses, over files the test
// writes and a fresh library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include <vips/vips8>

#include "core/error.h"
#include "db/connection.h"
#include "editor/render.h"
#include "editor/stages.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "imaging/orientation.h"
#include "support/app_library.h"
#include "support/temp_home.h"
#include "thumbnails/rotation.h"
#include "util/text.h"

namespace glimmerdeck::editor {
namespace {

namespace fs = std::filesystem;

Image solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

// A JPEG carrying the EXIF orientation `orientation` (none when 0).
void write_jpeg(const fs::path& p, const Image& img, int orientation = 0) {
  imaging::init_vips();
  vips::VImage v = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(),
                                                 static_cast<int>(img.width), static_cast<int>(img.height),
                                                 img.channels, VIPS_FORMAT_UCHAR)
                       .copy();
  if (orientation > 0) v.set(VIPS_META_ORIENTATION, orientation);
  v.jpegsave(p.c_str(), vips::VImage::option()->set("Q", 95));
}

AppError::Kind failure_kind(const std::function<void()>& fn, std::string* text = nullptr) {
  try {
    fn();
  } catch (const AppError& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return AppError::Kind::Other;
}

struct Library : testkit::AppLibrary {
  using AppLibrary::AppLibrary;
  // A photo row; with `parent` a virtual copy of it (same file).
  std::int64_t add(const fs::path& file, std::optional<std::int64_t> parent = std::nullopt) {
    auto conn = state->db->lock();
    conn->execute(
        "INSERT INTO photos (uuid, library_id, path, filename, size_bytes, sha256, is_virtual, parent_photo_id) "
        "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?7)",
        util::uuid_v4(), library_id, file.string(), file.filename().string(), util::uuid_v4(), parent ? 1 : 0,
        parent);
    return conn->last_insert_rowid();
  }
};

TEST(RenderFiles, EditedFileFormatsOrientationAndFailures) {
  testkit::TempDir dir;
  Image src;
  src.width = 31;
  src.height = 17;
  src.channels = 4;
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < 31u * 17u * 4u; ++i) src.pixels.push_back(static_cast<std::uint8_t>(rng()));
  const fs::path png = dir.path() / "src.png";
  imaging::write_image_file(png, src);

  // The neutral record to PNG reproduces the source exactly.
  render_edited_file(png, EditParams{}, dir.path() / "same.PNG", 0);
  EXPECT_EQ(imaging::decode_file(dir.path() / "same.PNG").pixels, src.pixels);
  // The user's rotation turns it before the edit.
  render_edited_file(png, EditParams{}, dir.path() / "turned.png", 90);
  const Image turned = imaging::decode_file(dir.path() / "turned.png");
  EXPECT_EQ(turned.pixels, imaging::rotate_cw(src, 1).pixels);

  for (const char* name : {"a.jpg", "b.JPEG", "c.webp", "d.gif", "e.tif", "f.TIFF"}) {
    render_edited_file(png, parse_edit_params(R"({"exposure":0.5})"), dir.path() / name, 0);
    const auto h = imaging::read_image_header(dir.path() / name);
    EXPECT_EQ(h.width, 31u) << name;
  }
  EXPECT_EQ(imaging::read_image_header(dir.path() / "a.jpg").bands, 3);

  // An unknown extension fails before anything is written; so does a bad source.
  EXPECT_EQ(failure_kind([&] { render_edited_file(png, EditParams{}, dir.path() / "x.xyz", 0); }),
            AppError::Kind::Image);
  EXPECT_FALSE(fs::exists(dir.path() / "x.xyz"));
  EXPECT_EQ(failure_kind([&] { render_edited_file(dir.path() / "missing.png", EditParams{}, dir.path() / "m.png", 0); }),
            AppError::Kind::Image);
  EXPECT_FALSE(fs::exists(dir.path() / "m.png"));
  // A destination that cannot be written is an image error, and leaves nothing.
  EXPECT_EQ(failure_kind([&] { render_edited_file(png, EditParams{}, dir.path() / "no" / "dir.png", 0); }),
            AppError::Kind::Image);
  // An RGBA image written as GIF/TIFF keeps its size; JPEG drops alpha.
}

TEST(RenderFiles, EditedFileAppliesExifOrientation) {
  testkit::TempDir dir;
  Image src = solid(40, 20, 10, 10, 10);
  for (std::uint32_t y = 0; y < 20; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) src.row(y)[x * 3] = 250;  // red left band
  write_jpeg(dir.path() / "o6.jpg", src, 6);
  render_edited_file(dir.path() / "o6.jpg", EditParams{}, dir.path() / "o6.png", 0);
  const Image out = imaging::decode_file(dir.path() / "o6.png");
  ASSERT_EQ(out.width, 20u);
  ASSERT_EQ(out.height, 40u);
  // Orientation 6 turns clockwise: the left band ends at the top.
  EXPECT_GT(out.row(2)[10 * out.channels], 200);
  EXPECT_LT(out.row(37)[10 * out.channels], 60);
}

TEST(RenderFiles, PreviewCacheSizesAndErrors) {
  testkit::TempDir dir;
  Library lib(dir.path());
  write_jpeg(dir.path() / "big.jpg", solid(4000, 3000, 90, 120, 200));
  write_jpeg(dir.path() / "tall.jpg", solid(4000, 3000, 90, 120, 200), 6);
  write_jpeg(dir.path() / "small.jpg", solid(1200, 800, 90, 120, 200));
  const auto big = lib.add(dir.path() / "big.jpg");
  const auto tall = lib.add(dir.path() / "tall.jpg");
  const auto small = lib.add(dir.path() / "small.jpg");
  AppState& st = *lib.state;

  // The names are the first 16 hex digits of SHA-256 over "{id}-{maxDim}",
  // "-{epoch}" when not 0, and the parameter text, worked out apart from the
  // code (sha256sum of "1-1400{}" and so on), so a changed key cannot pass.
  ASSERT_EQ(big, 1);
  ASSERT_EQ(tall, 2);
  ASSERT_EQ(small, 3);
  struct Case {
    std::int64_t id;
    std::uint32_t max_dim;
    std::uint32_t w, h;
    const char* name;
  };
  for (const Case& c : {Case{big, 1400, 1400, 1050, "e682c5df3c4bfc8a.jpg"},
                        Case{tall, 1400, 1050, 1400, "a73f5a479a68e3d2.jpg"},
                        Case{small, 1400, 1200, 800, "37b24273ebb8d24f.jpg"}, Case{small, 0, 1, 1, "d50591980e36e492.jpg"}}) {
    const fs::path p = editor_render_preview(st, c.id, "{}", c.max_dim);
    const auto h = imaging::read_image_header(p);
    EXPECT_EQ(h.width, c.w) << c.id << "@" << c.max_dim;
    EXPECT_EQ(h.height, c.h) << c.id << "@" << c.max_dim;
    EXPECT_EQ(p.parent_path(), st.thumbs_root / "preview");
    EXPECT_EQ(p.filename().string(), c.name) << c.id << "@" << c.max_dim;
  }

  // A repeat answers the same file without rewriting it: a rewrite puts a
  // new file (a new inode, whatever the clock says) in its place.
  const std::string params = R"({"exposure":0.5,"contrast":0.2})";
  const fs::path first = editor_render_preview(st, small, params, 300);
  struct stat before {};
  ASSERT_EQ(::stat(first.c_str(), &before), 0);
  EXPECT_EQ(editor_render_preview(st, small, params, 300), first);
  struct stat after {};
  ASSERT_EQ(::stat(first.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_dev, after.st_dev);
  // Key order, another photo of the same file, a rotation: other files.
  EXPECT_NE(editor_render_preview(st, small, R"({"contrast":0.2,"exposure":0.5})", 300), first);
  const auto copy = lib.add(dir.path() / "small.jpg", small);
  EXPECT_NE(editor_render_preview(st, copy, params, 300), first);
  thumbnails::rotate_photos(st, {small}, 90);
  const fs::path rotated = editor_render_preview(st, small, params, 300);
  EXPECT_NE(rotated, first);
  EXPECT_EQ(imaging::read_image_header(rotated).width, 200u);
  EXPECT_EQ(rotated.filename().string(), "63f62b8a688d33b8.jpg");  // "3-300-1" + params

  // Failures: unknown photo, bad text (after decoding), undecodable file.
  std::string text;
  EXPECT_EQ(failure_kind([&] { editor_render_preview(st, 999, "{}", 100); }, &text), AppError::Kind::Db);
  EXPECT_EQ(text, "Database error: Query returned no rows");
  EXPECT_EQ(failure_kind([&] { editor_render_preview(st, small, "{\n  \"exposure\": nul}", 100); }, &text),
            AppError::Kind::Json);
  EXPECT_NE(text.find(" at line 2 column"), std::string::npos) << text;
  std::ofstream(dir.path() / "fake.png") << "not a png";
  const auto fake = lib.add(dir.path() / "fake.png");
  EXPECT_EQ(failure_kind([&] { editor_render_preview(st, fake, "{}", 100); }, &text), AppError::Kind::Image);
  fs::copy_file(dir.path() / "small.jpg", dir.path() / "jpeg.png");
  const auto misnamed = lib.add(dir.path() / "jpeg.png");
  EXPECT_EQ(failure_kind([&] { editor_render_preview(st, misnamed, "{}", 100); }), AppError::Kind::Image);
  // No failed render left a file behind (finished previews only).
  int files = 0;
  for (const auto& e : fs::directory_iterator(st.thumbs_root / "preview")) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
  }
  EXPECT_EQ(files, 8);

  // Concurrent identical requests leave one whole file.
  std::vector<std::thread> threads;
  std::vector<fs::path> answers(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { answers[i] = editor_render_preview(st, big, R"({"grain_amount":1})", 200); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
  EXPECT_EQ(imaging::read_image_header(answers[0]).width, 200u);
}

TEST(RenderFiles, PreviewScalesPixelFields) {
  EditParams p = parse_edit_params(R"({"crop":[100,50,1,0],"red_eye":[[10,20,1]],"heal_spots":[[3,4,5,6,7]]})");
  scale_pixel_fields(p, 0.25);
  EXPECT_EQ(*p.crop, (Crop{25, 13, 1, 0}));
  EXPECT_EQ(p.red_eye[0], (RedEyeRegion{3, 5, 1}));
  EXPECT_EQ(p.heal_spots[0], (HealSpot{1, 1, 1, 2, 2}));
}

TEST(RenderFiles, HistogramAndAutoEnhance) {
  testkit::TempDir dir;
  Library lib(dir.path());
  imaging::write_image_file(dir.path() / "grey.png", solid(100, 50, 128, 128, 128));
  imaging::write_image_file(dir.path() / "black.png", solid(400, 400, 0, 0, 0));
  imaging::write_image_file(dir.path() / "yellow.png", solid(3, 3, 255, 255, 0));
  const auto grey = lib.add(dir.path() / "grey.png");
  const auto black = lib.add(dir.path() / "black.png");
  const auto yellow = lib.add(dir.path() / "yellow.png");
  AppState& st = *lib.state;

  const Histogram h = editor_histogram(st, grey);
  EXPECT_EQ(h.red[128], 80000u);  // enlarged to 400 × 200
  EXPECT_EQ(h.luminance[128], 80000u);
  const Json j = histogram_json(h);
  EXPECT_EQ(j.begin().key(), "red");
  EXPECT_EQ(j["luminance"].size(), 256u);

  EXPECT_EQ(editor_histogram(st, yellow).luminance[237], 160000u);
  EXPECT_EQ(auto_enhance_of(analysis_copy(dir.path() / "yellow.png")).levels_in_black, 236);

  const EditParams g = parse_edit_params(editor_auto_enhance(st, grey));
  EXPECT_EQ(g.levels_in_black, 128);
  EXPECT_EQ(g.levels_in_white, 129);
  EXPECT_EQ(g.exposure, 0.0f);
  EXPECT_EQ(g.shadows, 0.0f);
  EXPECT_EQ(g.vibrance, 0.3f);
  EXPECT_EQ(g.contrast, 0.1f);

  const std::string b = editor_auto_enhance(st, black);
  EXPECT_NE(b.find(R"("exposure":0.63)"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("levels_in_black":0,"levels_in_gamma":1.0,"levels_in_white":1)"), std::string::npos) << b;
  EXPECT_EQ(nlohmann::json::parse(b).size(), 48u);

  EXPECT_EQ(failure_kind([&] { editor_histogram(st, 12345); }), AppError::Kind::Db);
}

}  // namespace
}  // namespace glimmerdeck::editor
