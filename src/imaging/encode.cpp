#include "imaging/encode.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "imaging/decode.h"
#include "imaging/vips_ref.h"
#include "util/text.h"

namespace glimmerdeck::imaging {

namespace fs = std::filesystem;

namespace {

// The encoder's failure text: libvips' own, or a generic one when it gave none.
std::string encode_error() {
  std::string text = take_vips_error();
  if (text.empty()) text = "encoding failed";
  return text;
}

// Wraps the pixels without copying; the Image must outlive the wrapper.
VipsRef wrap(const Image& img, bool colour_only) {
  if (img.width == 0 || img.height == 0 || (img.channels != 3 && img.channels != 4) ||
      img.pixels.size() < img.stride() * img.height)
    throw AppError::image("cannot encode an empty or malformed image");
  init_vips();
  VipsRef ref;
  ref.p = vips_image_new_from_memory(img.pixels.data(), img.stride() * img.height, static_cast<int>(img.width),
                                     static_cast<int>(img.height), img.channels, VIPS_FORMAT_UCHAR);
  if (!ref.p) throw AppError::image(encode_error());
  if (colour_only && img.channels == 4) {
    VipsRef rgb;
    if (vips_extract_band(ref.p, &rgb.p, 0, "n", 3, nullptr) != 0) throw AppError::image(encode_error());
    std::swap(ref.p, rgb.p);
  }
  return ref;
}

std::vector<std::uint8_t> take_buffer(void* buf, std::size_t len) {
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const Image& img, int quality) {
  VipsRef in = wrap(img, true);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_jpegsave_buffer(in.p, &buf, &len, "Q", quality, "strip", TRUE, nullptr) != 0)
    throw AppError::image(encode_error());
  return take_buffer(buf, len);
}

std::vector<std::uint8_t> encode_png(const Image& img) {
  VipsRef in = wrap(img, false);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_pngsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr) != 0) throw AppError::image(encode_error());
  return take_buffer(buf, len);
}

std::vector<std::uint8_t> encode_for_extension(const Image& img, std::string_view ext) {
  if (ext == "png") return encode_png(img);
  if (ext == "jpg" || ext == "jpeg") {
    if (img.channels == 4) throw AppError::image("JPEG cannot hold an RGBA image");
    return encode_jpeg(img, 90);
  }
  void* buf = nullptr;
  std::size_t len = 0;
  int rc = 0;
  if (ext == "webp") {
    VipsRef in = wrap(img, false);
    rc = vips_webpsave_buffer(in.p, &buf, &len, "lossless", TRUE, "strip", TRUE, nullptr);
  } else if (ext == "tif" || ext == "tiff") {
    VipsRef in = wrap(img, false);
    rc = vips_tiffsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr);
  } else if (ext == "gif") {
    VipsRef in = wrap(img, false);
    rc = vips_gifsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr);
  } else {
    throw AppError::image(ext.empty() ? std::string("no file extension names an image format")
                                      : "unsupported image format: ." + std::string(ext));
  }
  if (rc != 0) throw AppError::image(encode_error());
  return take_buffer(buf, len);
}

std::vector<std::uint8_t> encode_with_defaults(const Image& img, std::string_view ext, int jpeg_quality) {
  if (ext == "jpg" || ext == "jpeg") return encode_jpeg(img, jpeg_quality);
  if (ext == "webp") {
    VipsRef in = wrap(img, false);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_webpsave_buffer(in.p, &buf, &len, "strip", TRUE, nullptr) != 0) throw AppError::image(encode_error());
    return take_buffer(buf, len);
  }
  return encode_for_extension(img, ext);
}

void write_image_file(const fs::path& target, const Image& img) {
  auto bytes = encode_for_extension(img, lower_extension(target));
  write_file_atomic(target, bytes);
}

namespace {

// Below this, a plain write() is as cheap as the pipe set-up.
constexpr std::size_t kSpliceFrom = 256 * 1024;

// Moves bytes into a file through a pipe: vmsplice() lends the pages to the
// kernel and splice() copies them into the file there, which on some
// machines costs a fraction of write()'s copy from user memory. Advances
// `data`/`size` past what reached the file; stops early (leaving the rest to
// write()) where splicing is not possible.
void splice_into(int fd, const char*& data, std::size_t& size) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  while (size > 0) {
    iovec v{const_cast<char*>(data), size};
    ssize_t lent = ::vmsplice(p[1], &v, 1, 0);
    if (lent < 0 && errno == EINTR) continue;
    if (lent <= 0) break;
    // The pipe is emptied before the next loan: the bytes still in it when
    // a splice fails are simply not in the file, and write() resends them.
    auto left = static_cast<std::size_t>(lent);
    while (left > 0) {
      ssize_t moved = ::splice(p[0], nullptr, fd, nullptr, left, 0);
      if (moved < 0 && errno == EINTR) continue;
      if (moved <= 0) break;
      left -= static_cast<std::size_t>(moved);
      data += moved;
      size -= static_cast<std::size_t>(moved);
    }
    if (left > 0) break;
  }
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace

void write_all_bytes(int fd, std::string_view bytes, const std::string& what) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  if (size >= kSpliceFrom) splice_into(fd, data, size);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw AppError::from_errno(errno, what);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

namespace {

// ".<name>.<uuid>.tmp" beside `target`.
fs::path temp_beside(const fs::path& target) {
  std::string name = ".";
  name += target.filename().native();
  name += '.';
  name += util::uuid_v4();
  name += ".tmp";
  return target.parent_path() / name;
}

}  // namespace

AtomicFile::AtomicFile(fs::path target) : target_(std::move(target)), temp_(temp_beside(target_)) {
  fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw AppError::from_errno(errno, util::path_text(target_));
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::write(std::string_view bytes) { write_all_bytes(fd_, bytes, util::path_text(target_)); }

void AtomicFile::commit() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw AppError::from_errno(errno, util::path_text(target_));
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw AppError::from_errno(errno, util::path_text(target_));
  temp_.clear();
}

void write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  AtomicFile file(target);
  file.write(bytes);
  file.commit();
}

void write_jpeg_file(const fs::path& target, const Image& img, int quality) {
  auto bytes = encode_jpeg(img, quality);
  write_file_atomic(target, bytes);
}

}  // namespace glimmerdeck::imaging
