#pragma once
// The one base64 codec (RFC 4648): the standard alphabet ("+" and "/") or the
// URL-safe one ("-" and "_"), with "=" padding or without.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerdeck::util {

enum class Base64Alphabet { Standard, Url };

struct Base64Form {
  Base64Alphabet alphabet = Base64Alphabet::Standard;
  bool pad = true;
};

// Standard alphabet, "=" padded: stored hashes and keys read leniently.
inline constexpr Base64Form kBase64Padded{};
// Standard alphabet, no padding: PHC strings and the sync envelopes.
inline constexpr Base64Form kBase64Unpadded{Base64Alphabet::Standard, false};
// URL-safe alphabet, no padding: the PKCE challenge.
inline constexpr Base64Form kBase64UrlUnpadded{Base64Alphabet::Url, false};

std::string base64_encode(const void* data, std::size_t size, Base64Form form = kBase64Padded);

// Decodes `text` only when it is exactly what the encoder writes for `form`,
// so each byte string has one text. Padded: a length that is a multiple of
// four and "=" only at the end, as many as the last group needs. Unpadded: no
// "=" anywhere and a length that is not 1 modulo 4. Both: only characters of
// the alphabet and zero leftover bits in the last data character. Anything
// else gives none.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text, Base64Form form = kBase64Padded);

// The same into a fixed buffer: true only when the text decodes strictly to
// exactly `size` bytes.
bool base64_decode_strict_into(std::string_view text, std::uint8_t* out, std::size_t size,
                               Base64Form form = kBase64Padded);

// Whether `c` is one of the alphabet's 64 data characters ("=" is not).
bool is_base64_char(char c, Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace glimmerdeck::util
