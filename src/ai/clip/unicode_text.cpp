/*
 * Puts UTF-8 strings through ICU. Normalisation converts to UTF-16, runs the chosen ICU normaliser
 * and converts back, while the code point helpers decode the bytes in place and report a malformed
 * sequence as U+FFFD. Trimming walks inward from either end with the same decoding and returns a
 * copy of the bytes left between.
 */
#include "ai/clip/unicode_text.h"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include "util/unicode.h"

namespace glimmerdeck::ai::clip {

std::string normalize_text(std::string_view text, NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* n = nullptr;
  // ICU owns these shared instances, so they are not closed after use.
  switch (form) {
    case NormalForm::NFC: n = unorm2_getNFCInstance(&status); break;
    case NormalForm::NFD: n = unorm2_getNFDInstance(&status); break;
    case NormalForm::NFKC: n = unorm2_getNFKCInstance(&status); break;
    case NormalForm::NFKD: n = unorm2_getNFKDInstance(&status); break;
  }
  if (U_FAILURE(status) || !n) throw std::runtime_error(std::string("unicode normalizer unavailable: ") + u_errorName(status));
  const std::u16string in = util::utf16_from_utf8(text);
  const auto size = static_cast<std::int32_t>(in.size());
  // Sixteen spare units let short text that grows, such as "é" becoming two units in NFD, fit at
  // the first attempt.
  std::u16string out(in.size() + 16, u'\0');
  std::int32_t length = unorm2_normalize(n, in.data(), size, out.data(), static_cast<std::int32_t>(out.size()), &status);
  // On overflow ICU reports the full length needed. The status has to be cleared before the retry,
  // because ICU functions return at once when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = unorm2_normalize(n, in.data(), size, out.data(), length, &status);
  }
  if (U_FAILURE(status)) throw std::runtime_error(std::string("unicode normalization failed: ") + u_errorName(status));
  out.resize(static_cast<std::size_t>(length));
  return util::utf8_from_utf16(out);
}

std::string lower_text(std::string_view text) { return util::unicode_lower(text); }

bool is_unicode_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

bool is_word_char(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return cp == U'_' || u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

// `pos` must be below the text's length, since U8_NEXT reads a byte before it checks the bound.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  pos = static_cast<std::size_t>(i);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

char32_t previous_code_point(std::string_view text, std::size_t end) {
  if (end == 0) return 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(end);
  UChar32 c = 0;
  U8_PREV(s, 0, i, c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string trim_text(std::string_view text, bool left, bool right) {
  std::size_t begin = 0, end = text.size();
  if (left) {
    while (begin < end) {
      std::size_t next = begin;
      if (!is_unicode_space(next_code_point(text, next))) break;
      begin = next;
    }
  }
  if (right) {
    while (end > begin) {
      const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
      auto i = static_cast<std::int32_t>(end);
      UChar32 c = 0;
      // Passing `begin` as the lower bound keeps the step out of what the left pass removed. A
      // malformed sequence ends the trimming, as U+FFFD does on the left.
      U8_PREV(s, static_cast<std::int32_t>(begin), i, c);
      if (c < 0 || !is_unicode_space(static_cast<char32_t>(c))) break;
      end = static_cast<std::size_t>(i);
    }
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace glimmerdeck::ai::clip
