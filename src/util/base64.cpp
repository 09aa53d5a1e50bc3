/*
 * Encodes bytes as base64 and decodes only the exact text the encoder would write. Decoding has
 * two steps: data_length checks the length and strips padding, then decode checks each character
 * and the leftover bits. Both public decoders share these steps and differ in who owns the output
 * buffer. Lookup tables for the two alphabets are built at compile time.
 */
#include "util/base64.h"

#include <array>

namespace glimmerdeck::util {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps every byte value to its six-bit value, or to -1 outside the alphabet, "=" included. The
// index is cast to unsigned char because a plain char may be negative.
constexpr std::array<std::int8_t, 256> make_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kStandardTable = make_table(kStandard);
constexpr auto kUrlTable = make_table(kUrl);

const std::array<std::int8_t, 256>& table_of(Base64Alphabet a) {
  return a == Base64Alphabet::Url ? kUrlTable : kStandardTable;
}

// The number of data characters of a text that is well formed for `form`
// apart from its characters and last bits, or -1.
std::ptrdiff_t data_length(std::string_view text, Base64Form form) {
  std::size_t n = text.size();
  if (form.pad) {
    if (n % 4 != 0) return -1;
    // At most two "=" end a padded text; any other "=" is refused below as
    // a character outside the alphabet.
    if (n >= 1 && text[n - 1] == '=') --n;
    if (n >= 1 && text[n - 1] == '=') --n;
  }
  // One character left over carries six bits, too few for a byte, so no encoder output has this
  // length.
  if (n % 4 == 1) return -1;
  return static_cast<std::ptrdiff_t>(n);
}

// A partial group of 2 characters gives 1 byte and one of 3 gives 2, so 6 characters make 3 + 1 =
// 4 bytes.
std::size_t decoded_size(std::size_t data_chars) { return data_chars / 4 * 3 + (data_chars % 4) * 3 / 4; }

// Decodes `n` data characters into `out` (decoded_size(n) bytes).
bool decode(std::string_view text, std::size_t n, Base64Alphabet alphabet, std::uint8_t* out) {
  const auto& table = table_of(alphabet);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return false;
    // The mask keeps the accumulator bounded on long input; at most 12 of its bits are still
    // needed at this point.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      // For "QQ", both characters are 16, so acc is 1040 with 12 bits; shifting by 4 gives 65, and
      // the 4 leftover bits are zero. "QR" gives 1041, whose leftover bit 1 makes the final check
      // refuse it.
      bits -= 8;
      *out++ = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  // Leftover bits of the last character must be zero.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace

std::string base64_encode(const void* data, std::size_t size, Base64Form form) {
  const std::string_view alphabet = form.alphabet == Base64Alphabet::Url ? kUrl : kStandard;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // The missing bytes count as zero bits, which is what the decoder's leftover check expects. The
  // single byte 65 becomes "QQ", plus "==" when padded.
  if (size - i == 1) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (form.pad) out += "==";
  } else if (size - i == 2) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (form.pad) out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text, Base64Form form) {
  const std::ptrdiff_t n = data_length(text, form);
  if (n < 0) return std::nullopt;
  // Empty text is valid and gives an empty vector, which differs from the nullopt of a refusal.
  std::vector<std::uint8_t> out(decoded_size(static_cast<std::size_t>(n)));
  if (!decode(text, static_cast<std::size_t>(n), form.alphabet, out.data())) return std::nullopt;
  return out;
}

bool base64_decode_strict_into(std::string_view text, std::uint8_t* out, std::size_t size, Base64Form form) {
  const std::ptrdiff_t n = data_length(text, form);
  // The size must match before anything is written, so decode cannot run past the caller's buffer.
  if (n < 0 || decoded_size(static_cast<std::size_t>(n)) != size) return false;
  // A bad character is found only while decoding, so after false the buffer may hold some decoded
  // bytes and must not be used.
  return decode(text, static_cast<std::size_t>(n), form.alphabet, out);
}

bool is_base64_char(char c, Base64Alphabet alphabet) { return table_of(alphabet)[static_cast<unsigned char>(c)] >= 0; }

}  // namespace glimmerdeck::util
