#pragma once
// Small images, photo rows and stub programs for the thumbnail suites.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.h"
#include "imaging/image.h"
#include "support/app_library.h"

namespace glimmerdeck::thumbtest {

// An RGB image whose left half is `left` and right half `right`.
imaging::Image two_tone(std::uint32_t w, std::uint32_t h, std::uint32_t left, std::uint32_t right);
// Writes a JPEG (quality 95) carrying the EXIF orientation `orientation` (none when 0).
void write_jpeg(const std::filesystem::path& p, const imaging::Image& img, int orientation = 0);
void write_png(const std::filesystem::path& p, const imaging::Image& img);
// Saves through the image library by extension (heic, avif), with the EXIF
// orientation `orientation` when it is not 0; false when no encoder exists.
bool try_write_by_extension(const std::filesystem::path& p, const imaging::Image& img, int orientation = 0);
// Decodes a thumbnail file (by extension).
imaging::Image load(const std::filesystem::path& p);
// The RGB of pixel (x, y).
std::uint32_t pixel(const imaging::Image& img, std::uint32_t x, std::uint32_t y);
// Whether two colours are within `tol` on every channel (JPEG is lossy).
bool near(std::uint32_t a, std::uint32_t b, int tol = 40);

// An AppState over a fresh, fully migrated database with one library.
struct TestLibrary : testkit::AppLibrary {
  using AppLibrary::AppLibrary;
  // Inserts a photo row; returns its id.
  std::int64_t add_photo(const std::filesystem::path& file, std::optional<std::string> sha256,
                         std::optional<std::int64_t> orientation = 0, bool is_video = false,
                         std::optional<std::int64_t> width = std::nullopt,
                         std::optional<std::int64_t> height = std::nullopt);
};

// Writes an executable shell script (a stand-in for an external program).
void write_script(const std::filesystem::path& p, const std::string& body);
// Lines of a text file (empty when missing).
std::vector<std::string> read_lines(const std::filesystem::path& p);
// Names in `dir` starting with `prefix`.
std::vector<std::string> files_with_prefix(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace glimmerdeck::thumbtest
