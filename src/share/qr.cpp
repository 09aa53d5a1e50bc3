#include "share/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/error.h"
#include "imaging/encode.h"

namespace glimmerdeck::share {

namespace {

constexpr std::uint64_t kMaxSide = 8192;

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

imaging::Image render_qr_image(std::string_view text, std::uint32_t size_px) {
  const std::string data(text);
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  if (data.find('\0') == std::string::npos) {
    // Version 0: the smallest that holds the data. The 8-bit hint with case
    // sensitivity lets the encoder split the text into numeric, alphanumeric
    // and byte segments for the shortest bit stream.
    code.reset(QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    // A NUL would end the C string early: encode every byte as one segment.
    code.reset(QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()),
                                 0, QR_ECLEVEL_M));
  }
  if (!code) {
    int err = errno;
    throw AppError::other("qr: " + std::string(err ? std::strerror(err) : "encoding failed"));
  }
  const auto width = static_cast<std::uint32_t>(code->width);
  const std::uint32_t scale = std::max<std::uint32_t>(1, size_px / width);
  const std::uint64_t side64 = static_cast<std::uint64_t>(scale) * width;
  // One buffer of side × side × 4 bytes: refuse sizes no screen or printer needs
  // rather than fail the allocation.
  if (side64 > kMaxSide) throw AppError::image("QR image too large: " + std::to_string(side64) + " pixels wide");
  const auto side = static_cast<std::uint32_t>(side64);
  imaging::Image img;
  img.width = side;
  img.height = side;
  img.channels = 4;
  img.pixels.assign(static_cast<std::size_t>(side) * side * 4, 255);
  for (std::uint32_t y = 0; y < width; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      if (!(code->data[y * width + x] & 1)) continue;
      for (std::uint32_t py = y * scale; py < (y + 1) * scale; ++py) {
        std::uint8_t* px = img.row(py) + static_cast<std::size_t>(x) * scale * 4;
        for (std::uint32_t i = 0; i < scale; ++i, px += 4) px[0] = px[1] = px[2] = 0;
      }
    }
  }
  return img;
}

void render_qr_png(std::string_view text, const std::filesystem::path& dst, std::uint32_t size_px) {
  imaging::Image img = render_qr_image(text, size_px);
  try {
    imaging::write_image_file(dst, img);
  } catch (const AppError& e) {
    // Every failure to store the image is the image layer's.
    if (e.kind() == AppError::Kind::Io) throw AppError::image(e.text());
    throw;
  }
}

}  // namespace glimmerdeck::share
