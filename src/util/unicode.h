#pragma once
// UTF-8 text through ICU's C functions: conversions to and from UTF-16 and
// locale-independent full lower-casing. Bad UTF-8 sequences and unpaired
// surrogates become U+FFFD.
#include <string>
#include <string_view>

namespace glimmerdeck::util {

std::u16string utf16_from_utf8(std::string_view text);
std::string utf8_from_utf16(std::u16string_view text);
// Full lower-casing with the root locale's rules (the same in every locale).
std::string unicode_lower(std::string_view text);

}  // namespace glimmerdeck::util
