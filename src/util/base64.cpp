#include "util/base64.h"

#include <array>

namespace glimmerdeck::util {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Decoded length of a strictly padded text, or -1.
std::ptrdiff_t decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  if (text.empty()) return 0;
  std::size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return static_cast<std::ptrdiff_t>(text.size() / 4 * 3 - pad);
}

bool decode(std::string_view text, std::uint8_t* out) {
  const std::size_t groups = text.size() / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    const char* in = text.data() + g * 4;
    const bool last = g + 1 == groups;
    int v[4];
    int data = 4;
    for (int k = 0; k < 4; ++k) {
      if (in[k] == '=') {
        // Padding only in the last group, after two or three data characters,
        // and nothing but padding after it.
        if (!last || k < 2) return false;
        if (data == 4) data = k;
        v[k] = 0;
        continue;
      }
      if (data != 4) return false;
      v[k] = kTable[static_cast<unsigned char>(in[k])];
      if (v[k] < 0) return false;
    }
    const std::uint32_t bits = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                               (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    *out++ = static_cast<std::uint8_t>(bits >> 16);
    if (data == 2) {
      if (bits & 0xFFFF) return false;  // leftover bits of the last character
      continue;
    }
    *out++ = static_cast<std::uint8_t>(bits >> 8);
    if (data == 3) {
      if (bits & 0xFF) return false;
      continue;
    }
    *out++ = static_cast<std::uint8_t>(bits);
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  std::ptrdiff_t n = decoded_size(text);
  if (n < 0) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  if (!decode(text, out.data())) return std::nullopt;
  return out;
}

bool base64_decode_strict_into(std::string_view text, std::uint8_t* out, std::size_t size) {
  std::ptrdiff_t n = decoded_size(text);
  if (n < 0 || static_cast<std::size_t>(n) != size) return false;
  return decode(text, out);
}

std::string base64_encode(const void* data, std::size_t size, bool pad) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (size - i == 2) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_unpadded_strict(std::string_view text) {
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  return base64_decode_strict(padded);
}

}  // namespace glimmerdeck::util
