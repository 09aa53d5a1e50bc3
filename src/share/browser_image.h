#pragma once
// What a share page sends a browser for one photo. JPEG, PNG, WebP and GIF
// originals the user has not turned go as they are; anything else (HEIC,
// TIFF, RAW, a turned photo) goes as an upright JPEG made once and kept in
// the preview cache, and a video as its poster frame. The original is opened
// once, through the input opener, and everything sent or rendered is read
// from that descriptor, so a name swapped meanwhile (say for a link to the
// library database) reaches nothing. Synchronous; safe from several threads
// (two requests for one rendition each write a whole file).
#include <cstdint>
#include <filesystem>
#include <string>

#include "file_safety/input_file.h"

namespace glimmerdeck::share {

struct BrowserImage {
  file_safety::InputFile file;  // open, positioned nowhere in particular: read with pread or sendfile
  std::string content_type;
};

// Whether a browser is sent `original` itself: its format is one every
// browser shows and `user_degrees` (the photo's stored rotation) turns it by
// a whole number of turns.
bool shown_as_is(const std::filesystem::path& original, std::int32_t user_degrees);

// The file to send for the photo `photo_id` whose file is `original`: the
// original when shown_as_is, else its rendition under `cache_dir`, named by
// the photo and its `cache_epoch` (which every rotation raises) and made
// when missing. Throws AppError NotFound "file gone" when the original is
// missing or refused by the opener (the library database or a companion,
// not a regular file; the refusal is logged); Image when it cannot be shown
// (an empty file, one that cannot be decoded) and Image or Other when a
// video has no frame or the rendition cannot be written.
BrowserImage browser_image(const std::filesystem::path& original, std::int64_t photo_id, std::int32_t user_degrees,
                           std::int64_t cache_epoch, const std::filesystem::path& cache_dir);

}  // namespace glimmerdeck::share
