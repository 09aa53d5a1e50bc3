#pragma once
// Unicode text operations on UTF-8 (ICU inside): normalisation forms,
// locale-independent full lower-casing and trimming of Unicode white space.
// Invalid UTF-8 input comes back with U+FFFD in place of bad sequences.
#include <string>
#include <string_view>

namespace glimmerdeck::ai::clip {

enum class NormalForm { NFC, NFD, NFKC, NFKD };

// Throws std::runtime_error when ICU cannot load its normalisation data.
std::string normalize_text(std::string_view text, NormalForm form);
std::string lower_text(std::string_view text);
// Removes leading and/or trailing code points with the White_Space property.
std::string trim_text(std::string_view text, bool left = true, bool right = true);
// Whether the code point is white space / a word character (letter, digit, mark or '_').
bool is_unicode_space(char32_t cp);
bool is_word_char(char32_t cp);
// Decodes the code point at `pos` (U+FFFD and one byte for a bad sequence)
// and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// The code point ending at `end` (exclusive), or 0 when end is 0.
char32_t previous_code_point(std::string_view text, std::size_t end);

}  // namespace glimmerdeck::ai::clip
