#pragma once
// Strict standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::util {

// Decodes `text` only when it is exactly what a padding encoder writes: a
// length that is a multiple of four, pad characters only at the end and only
// as many as the last group needs, and zero leftover bits in the last data
// character. Anything else gives none.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// The same into a fixed buffer: true only when the text decodes strictly to
// exactly `size` bytes.
bool base64_decode_strict_into(std::string_view text, std::uint8_t* out, std::size_t size);

// Standard-alphabet base64 of the bytes, with "=" padding when `pad`.
std::string base64_encode(const void* data, std::size_t size, bool pad = true);

// Unpadded base64: no "=" anywhere, a length that is not 1 modulo 4, and
// zero leftover bits in the last character. Anything else gives none.
std::optional<std::vector<std::uint8_t>> base64_decode_unpadded_strict(std::string_view text);

}  // namespace glimmerdeck::util
