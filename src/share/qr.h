#pragma once
// QR code images of share links: error correction M, the smallest version,
// segments chosen by the encoder's mode optimiser, lowest-penalty mask, no
// quiet zone.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "imaging/image.h"

namespace glimmerdeck::share {

// The symbol as an RGBA image: `scale` = size_px / width (at least 1) pixels
// per module, black modules on white, first module at the top-left pixel.
// Throws AppError Other "qr: {}" when the text does not fit.
imaging::Image render_qr_image(std::string_view text, std::uint32_t size_px);
// render_qr_image written to `dst` in the format its extension names, through
// a temporary file and a rename. Throws Other "qr: …" or Image.
void render_qr_png(std::string_view text, const std::filesystem::path& dst, std::uint32_t size_px);

}  // namespace glimmerdeck::share
