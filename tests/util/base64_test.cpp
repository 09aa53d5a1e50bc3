/*
 * Checks the base64 encoder and its two strict decoders, one returning a vector and one filling a
 * caller's buffer, with fixed vectors, seeded random bytes and texts that must be refused. A form
 * pairs an alphabet with padding on or off. Both decoders are run over the same table rows, which
 * holds them to the same answers.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace glimmerdeck::util {
namespace {

const char* form_name(Base64Form f) {
  if (f.alphabet == Base64Alphabet::Url) return f.pad ? "url padded" : "url unpadded";
  return f.pad ? "padded" : "unpadded";
}

// The braces pick the iterator-range constructor. Each char converts modulo 256, so '\xfb' becomes
// 251 even where char is signed.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 4648 section 10 vectors, plus bytes whose 6-bit groups are 62 and 63
// (where the two alphabets differ), in every form the codec offers.
TEST(Base64, EncodesEachFormAndDecodesItBack) {
  const Base64Form url_padded{Base64Alphabet::Url, true};
  // The last two rows reach the characters that differ: FB FF BF splits into the groups 62, 63,
  // 62, 63, giving "+/+/" or "-_-_", while FB F0 gives 62, 63 and a zero-filled 0, hence "+/A".
  struct Case {
    std::string_view raw;
    const char* padded;
    const char* unpadded;
    const char* url_unpadded;
    const char* url_padded;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg", "Zg=="},
      {"fo", "Zm8=", "Zm8", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg", "Zm9vYg=="},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xf0", "+/A=", "+/A", "-_A", "-_A="},
  };
  for (const auto& c : cases) {
    const std::pair<Base64Form, const char*> forms[] = {
        {kBase64Padded, c.padded}, {kBase64Unpadded, c.unpadded}, {kBase64UrlUnpadded, c.url_unpadded},
        {url_padded, c.url_padded}};
    for (const auto& [form, text] : forms) {
      EXPECT_EQ(base64_encode(c.raw.data(), c.raw.size(), form), text) << form_name(form);
      EXPECT_EQ(base64_decode_strict(text, form), bytes(c.raw)) << form_name(form) << " " << text;
      // The buffer has exactly the decoded size, since the decoder refuses any other. For the
      // empty row that is 0 and data() may be null.
      std::vector<std::uint8_t> out(c.raw.size());
      EXPECT_TRUE(base64_decode_strict_into(text, out.data(), out.size(), form)) << form_name(form) << " " << text;
      EXPECT_EQ(out, bytes(c.raw));
    }
  }
  // Every length over a few whole groups round-trips in every form.
  std::mt19937 rng(7);
  // Lengths 0 to 39 meet each remainder modulo 3 many times, so tails of no, one and two bytes are
  // covered. The fixed seed repeats the same bytes on every run.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> raw(n);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    for (Base64Form form : {kBase64Padded, kBase64Unpadded, kBase64UrlUnpadded, url_padded})
      EXPECT_EQ(base64_decode_strict(base64_encode(raw.data(), n, form), form), raw) << form_name(form) << " " << n;
  }
}

// Each refusal of the strict decoder: only the encoder's own text decodes.
TEST(Base64, StrictDecodeRefusesAnyOtherText) {
  // Leftover bits are the low bits of the last character that fill no byte. "Zg" ends in 100000
  // and "Zh" in 100001; both would give "f", so only the first, which the encoder writes, may
  // pass. The rows ending in "A" leave zero bits, so only the length check can refuse them.
  struct Case {
    const char* text;
    Base64Form form;
    const char* why;
  } cases[] = {
      {"Zg", kBase64Padded, "padding missing"},
      {"Zg=", kBase64Padded, "padding short"},
      {"Zg===", kBase64Padded, "padding long"},
      {"Z===", kBase64Padded, "three pad characters"},
      {"====", kBase64Padded, "padding only"},
      {"Zg==Zm8=", kBase64Padded, "padding inside"},
      {"Z=g=", kBase64Padded, "data after padding"},
      {"Zh==", kBase64Padded, "leftover bits set (one byte)"},
      {"Zm9=", kBase64Padded, "leftover bits set (two bytes)"},
      {"-_-_", kBase64Padded, "URL alphabet in a standard text"},
      {"Zm 9", kBase64Padded, "space"},
      {"Zg==", kBase64Unpadded, "padding in an unpadded text"},
      {"Z", kBase64Unpadded, "length 1 modulo 4"},
      {"Zm9vY", kBase64Unpadded, "length 1 modulo 4 after a group"},
      {"A", kBase64Unpadded, "length 1 modulo 4, zero bits"},
      {"Zm9vA", kBase64UrlUnpadded, "length 1 modulo 4 after a group, zero bits"},
      {"Zh", kBase64Unpadded, "leftover bits set (one byte)"},
      {"Zm9", kBase64Unpadded, "leftover bits set (two bytes)"},
      {"+/+/", kBase64UrlUnpadded, "standard alphabet in a URL text"},
      {"Zg==", kBase64UrlUnpadded, "padding in an unpadded URL text"},
      {"Zh", kBase64UrlUnpadded, "leftover bits set"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode_strict(c.text, c.form), std::nullopt) << c.why;
    std::uint8_t out[8];
    // Trying sizes 0 to 8 shows that the text is refused, not a wrong size. The longest text has
    // eight characters and could never yield more than six bytes.
    for (std::size_t size = 0; size <= sizeof out; ++size)
      EXPECT_FALSE(base64_decode_strict_into(c.text, out, size, c.form)) << c.why << " " << size;
  }
  // A valid text into a buffer of another size.
  std::uint8_t out[4];
  // "Zm9v" holds three bytes, and the size must match exactly: a buffer with room to spare is
  // refused as well.
  EXPECT_FALSE(base64_decode_strict_into("Zm9v", out, 2));
  EXPECT_FALSE(base64_decode_strict_into("Zm9v", out, 4));
  EXPECT_TRUE(base64_decode_strict_into("Zm9v", out, 3));
}

TEST(Base64, AlphabetCharacters) {
  // The counter is an int because a char could never reach 256 and end the loop. Where char is
  // signed, values from 128 up arrive as negative characters and must be refused too.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool common = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    EXPECT_EQ(is_base64_char(ch), common || ch == '+' || ch == '/') << c;
    EXPECT_EQ(is_base64_char(ch, Base64Alphabet::Url), common || ch == '-' || ch == '_') << c;
  }
}

}  // namespace
}  // namespace glimmerdeck::util
