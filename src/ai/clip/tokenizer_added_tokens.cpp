// Added tokens: matching them in the text before and after normalisation.
#include "ai/clip/tokenizer_parts.h"

namespace glimmerdeck::ai::clip::detail {

// Cuts text pieces at the added tokens found in them, scanning each piece from left to right. At
// each position the longest pattern that fits wins, and the hit becomes a piece with an id and no
// text. Pieces that already carry an id pass through unchanged, so the result of one call can be
// split again with other tokens.
std::vector<Piece> split_added(std::vector<Piece> pieces, const std::vector<const AddedToken*>& tokens) {
  if (tokens.empty()) return pieces;
  std::vector<Piece> out;
  for (auto& piece : pieces) {
    if (piece.token) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::string& s = piece.text;
    std::size_t start = 0, pos = 0;
    while (pos < s.size()) {
      const AddedToken* best = nullptr;
      for (const AddedToken* t : tokens) {
        if (t->pattern.empty() || s.compare(pos, t->pattern.size(), t->pattern) != 0) continue;
        if (t->single_word) {
          const std::size_t end = pos + t->pattern.size();
          std::size_t after = end;
          if ((pos > 0 && is_word_char(previous_code_point(s, pos))) ||
              (end < s.size() && is_word_char(next_code_point(s, after))))
            continue;
        }
        // The strict comparison keeps the earlier token in the list when two patterns have the
        // same length.
        if (!best || t->pattern.size() > best->pattern.size()) best = t;
      }
      if (!best) {
        next_code_point(s, pos);
        continue;
      }
      std::size_t b = pos, e = pos + best->pattern.size();
      // Stripping stops at start, so it cannot take back bytes that belong to the previous match.
      if (best->lstrip)
        while (b > start && is_unicode_space(previous_code_point(s, b))) {
          // White space may take several bytes, so step back over the continuation bytes to its
          // first one.
          std::size_t back = b - 1;
          while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
          b = back;
        }
      if (best->rstrip)
        while (e < s.size()) {
          std::size_t next = e;
          if (!is_unicode_space(next_code_point(s, next))) break;
          e = next;
        }
      if (b > start) out.push_back({s.substr(start, b - start), std::nullopt});
      out.push_back({std::string(), best->id});
      start = pos = e;
    }
    if (start < s.size()) out.push_back({s.substr(start), std::nullopt});
  }
  return out;
}

}  // namespace glimmerdeck::ai::clip::detail
