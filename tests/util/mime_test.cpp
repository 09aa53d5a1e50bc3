#include "util/mime.h"

#include <gtest/gtest.h>

#include <sstream>

namespace glimmerdeck::util {
namespace {

// What each reader of the extension table takes: the catalogue (by class),
// the image loader, the ffprobe size probe, the cloud folder listing, the
// image writer, the tag rewriter and the AI file analyses.
// The sets are the program's behaviour: a row that moves between them
// changes what is imported, decoded or downloaded.
TEST(MediaTable, EachReaderTakesItsSet) {
  const std::string_view candidates[] = {
      "3g2", "3gp", "aac", "arw", "avi", "avif", "bmp", "cr2", "cr3", "css", "csv", "dng", "flv", "gif", "gz",
      "heic", "heif", "htm", "html", "ico", "jpe", "jpeg", "jpg", "js", "json", "m4a", "m4v", "mkv", "mov", "mp3",
      "mp4", "mpeg", "mpg", "mts", "nef", "oga", "ogg", "ogv", "orf", "pdf", "pef", "png", "raf", "raw", "rw2", "srw",
      "svg", "tif", "tiff", "ts", "txt", "wav", "webm", "webp", "wmv", "xml", "zip",
      // Not in the table, or not in this case.
      "heics", "jp", "JPG", "", "exe"};
  auto set_of = [&](auto pred) {
    std::ostringstream out;
    for (auto ext : candidates) {
      const MediaFormat* row = media_format(ext);
      if (row && pred(*row)) out << ext << ' ';
    }
    return out.str();
  };
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.media == MediaClass::Image; }),
            "avif bmp gif heic heif jpeg jpg png tif tiff webp ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.media == MediaClass::RawImage; }),
            "arw cr2 cr3 dng nef orf pef raf raw rw2 srw ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.media == MediaClass::Video; }),
            "3gp avi m4v mkv mov mp4 webm wmv ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.codec == ImageCodec::Jpeg; }), "jpe jpeg jpg ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.codec == ImageCodec::Heif; }), "avif heic heif ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.codec != ImageCodec::None; }),
            "avif bmp gif heic heif jpe jpeg jpg png tif tiff webp ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.probed; }),
            "3gp avi avif flv heic heif m4v mkv mov mp4 webm wmv ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.cloud_listed; }),
            "arw avi bmp cr2 cr3 dng gif heic heif jpeg jpg m4v mkv mov mp4 nef png raw tif tiff webm webp ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.saved != ImageCodec::None; }),
            "gif jpeg jpg png tif tiff webp ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.tags_rewritable; }), "jpe jpeg jpg png tif tiff webp ");
  EXPECT_EQ(set_of([](const MediaFormat& r) { return r.ai_skipped; }),
            "3gp arw avi cr2 cr3 dng flv m4v mkv mov mp4 nef orf raf raw rw2 webm wmv ");
  // An extension the table lacks reads as a row that takes part in nothing.
  const MediaFormat& unknown = format_of("exe");
  EXPECT_TRUE(unknown.mime.empty() && unknown.media == MediaClass::None && unknown.codec == ImageCodec::None &&
              unknown.saved == ImageCodec::None && !unknown.probed && !unknown.cloud_listed &&
              !unknown.tags_rewritable && !unknown.ai_skipped);
  EXPECT_EQ(&format_of("jpg"), media_format("jpg"));
  // Rows without a registered type are served as bytes.
  EXPECT_EQ(mime_for_extension("srw"), "application/octet-stream");
  EXPECT_EQ(mime_for_extension("flv"), "application/octet-stream");
  EXPECT_EQ(mime_for_extension("HEIC"), "image/heic");
  EXPECT_EQ(mime_for_path("a/b.Jpe"), "image/jpeg");
  EXPECT_EQ(mime_for_path("noext"), "application/octet-stream");
}

}  // namespace
}  // namespace glimmerdeck::util
