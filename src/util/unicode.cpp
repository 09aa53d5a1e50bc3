/*
 * Converts between UTF-8 and UTF-16 through ICU, and lower-cases UTF-8 text by a round trip
 * through UTF-16, the form ICU's case mapping works on. Sizes are passed to ICU as 32-bit counts.
 */
#include "util/unicode.h"

#include <cstdint>

#include <unicode/ustring.h>

namespace glimmerdeck::util {

namespace {

// One of ICU's conversions with substitution, sized by a first pass: invalid
// sequences become U+FFFD; empty when ICU fails.
template <auto Convert, typename Out, typename In>
Out convert_with_substitution(In text) {
  Out out;
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  const auto size = static_cast<std::int32_t>(text.size());
  // With no buffer this reports the needed length and sets an overflow status even when all is
  // well, so the length is tested instead. The status must be reset afterwards, because ICU
  // functions do nothing when handed a failure.
  Convert(nullptr, 0, &length, text.data(), size, 0xFFFD, nullptr, &status);
  if (length <= 0) return out;
  out.resize(static_cast<std::size_t>(length));
  status = U_ZERO_ERROR;
  Convert(out.data(), length, &length, text.data(), size, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) out.clear();
  return out;
}

}  // namespace

std::u16string utf16_from_utf8(std::string_view text) {
  return convert_with_substitution<u_strFromUTF8WithSub, std::u16string>(text);
}

std::string utf8_from_utf16(std::u16string_view text) {
  return convert_with_substitution<u_strToUTF8WithSub, std::string>(text);
}

std::string unicode_lower(std::string_view text) {
  const std::u16string in = utf16_from_utf8(text);
  if (in.empty()) return {};
  const auto size = static_cast<std::int32_t>(in.size());
  std::u16string out(in.size(), u'\0');
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = u_strToLower(out.data(), size, in.data(), size, "", &status);
  // Lower-casing can lengthen text; ICU then reports the full length, and a second call fills the
  // enlarged buffer.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = u_strToLower(out.data(), length, in.data(), size, "", &status);
  }
  if (U_FAILURE(status)) return {};
  // The result may also be shorter than the buffer.
  out.resize(static_cast<std::size_t>(length));
  return utf8_from_utf16(out);
}

}  // namespace glimmerdeck::util
