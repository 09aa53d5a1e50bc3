#pragma once
// The one table of file extensions: the MIME type served and stored for
// each, and what the program does with a file that carries it (catalogue it,
// decode it as a still image, probe it with ffprobe, list it from a cloud
// folder, write it, rewrite its tags, analyse it).
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace glimmerdeck::util {

// How the catalogue takes a file.
enum class MediaClass : std::uint8_t { None, Image, RawImage, Video };
// The image layer's loader for a still image.
enum class ImageCodec : std::uint8_t { None, Jpeg, Png, Gif, Bmp, Tiff, Webp, Heif };

struct MediaFormat {
  std::string_view ext;   // lower case, without the dot
  std::string_view mime;  // empty: not registered (application/octet-stream)
  MediaClass media = MediaClass::None;
  ImageCodec codec = ImageCodec::None;
  bool probed = false;        // pixel size read by ffprobe when the image layer has none
  bool cloud_listed = false;  // taken from a cloud folder listing
  ImageCodec saved = ImageCodec::None;  // the encoder that writes a file of this name
  bool tags_rewritable = false;         // metadata rewritten in place (Exiv2)
  bool ai_skipped = false;              // passed over by the AI file analyses
};

// The row of a lower-case extension (exact match); nullptr when the table
// has none.
const MediaFormat* media_format(std::string_view lower_ext);
// The same row, or for an extension the table lacks a row that says no to
// everything (no type, class, loader or writer; every flag false).
const MediaFormat& format_of(std::string_view lower_ext);

// The type registered for an extension (without the dot, any case);
// "application/octet-stream" when the table does not list it.
std::string_view mime_for_extension(std::string_view ext);
// The type for a file name's extension (text after the last "."); a name
// without one, or with one that is not UTF-8, gives "application/octet-stream".
std::string_view mime_for_path(const std::filesystem::path& path);

}  // namespace glimmerdeck::util
