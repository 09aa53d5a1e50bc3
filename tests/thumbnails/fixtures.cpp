/*
 * Makes the inputs for thumbnail tests and reads the results back. Images are 8-bit interleaved
 * pixels and colours are packed as 0xRRGGBB: `two_tone` paints them, the writers encode them to
 * files, and `load`, `pixel` and `near` decode a file and compare its colours within a tolerance.
 * The rest inserts photo rows, writes shell scripts and lists text lines or file names for
 * checking.
 */
#include "fixtures.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include <vips/vips8>

#include "db/connection.h"
#include "imaging/decode.h"
#include "imaging/encode.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::thumbtest {

namespace fs = std::filesystem;

imaging::Image two_tone(std::uint32_t w, std::uint32_t h, std::uint32_t left, std::uint32_t right) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // With an odd width the middle column goes to the right half: for w = 5, columns 0 and 1 are
      // left and 2 to 4 are right.
      std::uint32_t c = x < w / 2 ? left : right;
      std::uint8_t* p = img.row(y) + x * 3;
      p[0] = static_cast<std::uint8_t>(c >> 16);
      p[1] = static_cast<std::uint8_t>(c >> 8);
      p[2] = static_cast<std::uint8_t>(c);
    }
  return img;
}

namespace {
vips::VImage as_vips(const imaging::Image& img) {
  imaging::init_vips();
  vips::VImage v = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(),
                                                 static_cast<int>(img.width), static_cast<int>(img.height),
                                                 img.channels, VIPS_FORMAT_UCHAR);
  // `new_from_memory` only wraps the caller's buffer. Copying gives the result its own pixels, so
  // it stays valid after `img` is gone.
  return v.copy_memory();
}
}  // namespace

void write_jpeg(const fs::path& p, const imaging::Image& img, int orientation) {
  vips::VImage v = as_vips(img);
  // Sets only the metadata tag. The pixels stay as they are, so turning the image is left to
  // whoever reads it.
  if (orientation > 0) v.set(VIPS_META_ORIENTATION, orientation);
  v.jpegsave(p.c_str(), vips::VImage::option()->set("Q", 95));
}

void write_png(const fs::path& p, const imaging::Image& img) {
  auto bytes = imaging::encode_png(img);
  file_safety::write_file_atomic(p, bytes);
}

bool try_write_by_extension(const fs::path& p, const imaging::Image& img, int orientation) {
  try {
    vips::VImage v = as_vips(img);
    if (orientation > 0) v.set(VIPS_META_ORIENTATION, orientation);
    // libvips picks the saver from the file suffix and throws when it has none. Any other libvips
    // error also ends as false.
    v.write_to_file(p.c_str());
    return fs::exists(p);
  } catch (const vips::VError&) {
    // libvips gathers messages in an error buffer; without this, the text would turn up in a
    // later, unrelated error.
    vips_error_clear();
    return false;
  }
}

imaging::Image load(const fs::path& p) { return imaging::decode_file(p); }

// Reads three bytes with no bounds check: (x, y) must lie in the image, which needs at least three
// channels. A fourth is ignored.
std::uint32_t pixel(const imaging::Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* q = img.row(y) + x * img.channels;
  return (std::uint32_t{q[0]} << 16) | (std::uint32_t{q[1]} << 8) | q[2];
}

// Each channel is judged alone and the limit is inclusive: with `tol` 40, 128 against 168 passes
// and 128 against 169 fails.
bool near(std::uint32_t a, std::uint32_t b, int tol) {
  for (int shift : {16, 8, 0}) {
    int ca = static_cast<int>((a >> shift) & 255), cb = static_cast<int>((b >> shift) & 255);
    if (std::abs(ca - cb) > tol) return false;
  }
  return true;
}

std::int64_t TestLibrary::add_photo(const fs::path& file, std::optional<std::string> sha256,
                                    std::optional<std::int64_t> orientation, bool is_video,
                                    std::optional<std::int64_t> width, std::optional<std::int64_t> height) {
  auto conn = state->db->lock();
  std::string ext = file.extension().string();
  // Stored without the dot: `.jpg` becomes `jpg`, and a name without extension gives an empty
  // string.
  if (!ext.empty()) ext.erase(0, 1);
  conn->execute(
      "INSERT INTO photos (uuid, library_id, path, filename, extension, size_bytes, sha256, orientation, "
      "is_video, width, height) VALUES (?1, ?2, ?3, ?4, ?5, 100, ?6, ?7, ?8, ?9, ?10)",
      util::uuid_v4(), library_id, file.string(), file.filename().string(), ext, sha256, orientation, is_video,
      width, height);
  // Read while the connection is still locked, so no other insert through it can change the id in
  // between.
  return conn->last_insert_rowid();
}

void write_script(const fs::path& p, const std::string& body) {
  {
    // The inner block closes the file before it is made executable. Unwritten text would otherwise
    // be missing, and Linux refuses to run a file that is still open for writing.
    std::ofstream out(p);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(p.c_str(), 0755);
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> files_with_prefix(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty result instead of an
  // exception. The order of names is whatever the file system returns.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace glimmerdeck::thumbtest

// The HEIF encoder used to make fixtures keeps one allocation for the life of
// the process; it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265\nleak:libde265\nleak:libheif\n"; }
