// Pre-tokenizers: Sequence, Split (every behaviour, invert), ByteLevel,
// Whitespace and WhitespaceSplit.
#include "ai/clip/tokenizer_parts.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace glimmerdeck::ai::clip::detail {

namespace {

using Span = std::pair<std::size_t, std::size_t>;

// Splits `text` at the matches as the format's split behaviours define.
std::vector<std::string> split_by(std::string_view text, const std::vector<Span>& match_spans, Behavior behavior,
                                  bool invert) {
  // Covers the whole text in order, with true for a match and false for the text between. This
  // needs matches in ascending order without overlap. For "a--b" split at "-" the parts are "a"
  // false, "-" true, "-" true, "b" false; the cases below use this example.
  std::vector<std::pair<Span, bool>> parts;
  if (text.empty()) return {};
  std::size_t prev = 0;
  for (auto [b, e] : match_spans) {
    if (prev != b) parts.push_back({{prev, b}, false});
    parts.push_back({{b, e}, true});
    prev = e;
  }
  if (prev != text.size()) parts.push_back({{prev, text.size()}, false});
  // Swaps the roles, so that the text between matches is treated as the separator.
  if (invert)
    for (auto& p : parts) p.second = !p.second;

  std::vector<Span> kept;
  bool previous_match = false;
  switch (behavior) {
    // "a--b" gives "a", "b".
    case Behavior::Removed:
      for (auto& [span, m] : parts)
        if (!m) kept.push_back(span);
      break;
    case Behavior::Isolated:
      for (auto& [span, m] : parts) kept.push_back(span);
      break;
    // Only the first match of a run joins the text before it: "a--b" gives "a-", "-", "b".
    case Behavior::MergedWithPrevious:
      for (auto& [span, m] : parts) {
        if (m && !previous_match && !kept.empty()) kept.back().second = span.second;
        else kept.push_back(span);
        previous_match = m;
      }
      break;
    // The mirror image, done by walking backwards: the last match of a run joins the text after
    // it, and "a--b" gives "a", "-", "-b". The spans are collected from the end, hence the
    // reversal afterwards.
    case Behavior::MergedWithNext:
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !previous_match && !kept.empty()) kept.back().first = it->first.first;
        else kept.push_back(it->first);
        previous_match = it->second;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    // Neighbours of the same sort are joined: "a--b" gives "a", "--", "b". The check for an empty
    // list keeps the first part from being joined to nothing.
    case Behavior::Contiguous:
      for (auto& [span, m] : parts) {
        if (m == previous_match && !kept.empty()) kept.back().second = span.second;
        else kept.push_back(span);
        previous_match = m;
      }
      break;
  }
  std::vector<std::string> out;
  // An empty match is listed as a part but must not become an empty piece.
  for (auto [b, e] : kept)
    if (e > b) out.emplace_back(text.substr(b, e - b));
  return out;
}

// The byte-to-unicode alphabet of byte-level BPE, as UTF-8 texts.
const std::array<std::string, 256>& byte_alphabet() {
  // Built once at the first call and then shared; the language makes this initialisation safe
  // across threads.
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Printable bytes keep their own code point; the other 68 take 256 upwards in byte order.
      // Byte 0 becomes 256 and the space, byte 32, becomes 288. No two bytes share a character, so
      // the mapping can be reversed.
      const char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      std::string s;
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else {
        // Two bytes are enough, as the highest code point here is 323. For 288 they are 0xC4 and
        // 0xA0.
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
      t[static_cast<std::size_t>(b)] = s;
    }
    return t;
  }();
  return table;
}

// The order of the alternatives matters. A word takes one leading space with it, so "hello world"
// gives "hello", " world". The lookahead leaves the last space of a run to the next word: "a  b"
// gives "a", " ", " b".
constexpr const char* kByteLevelRegex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Takes "it's ok" apart into "it", "'", "s", "ok".
constexpr const char* kWhitespaceRegex = R"(\w+|[^\w\s]+)";

std::shared_ptr<TokenizerRegex> shared_regex(const char* pattern) {
  return std::make_shared<TokenizerRegex>(pattern);
}

}  // namespace

Behavior PreTokenizer::behavior_of(const json& v) {
  const std::string b = text_of(v, "Split behavior");
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  fail("unsupported Split behavior: " + b);
}

PreTokenizer PreTokenizer::parse(const json& v) {
  if (!v.is_object()) fail("pre_tokenizer must be an object");
  const std::string type = text_of(member(v, "type", "pre_tokenizer"), "pre_tokenizer type");
  PreTokenizer p;
  if (type == "Sequence") {
    const json& list = member(v, "pretokenizers", "Sequence");
    if (!list.is_array()) fail("Sequence pretokenizers must be an array");
    for (const auto& c : list) p.children.push_back(parse(c));
  } else if (type == "Split") {
    p.kind = Kind::Split;
    p.pattern = Pattern::parse(member(v, "pattern", "Split"));
    p.behavior = behavior_of(member(v, "behavior", "Split"));
    p.invert = bool_or(v, "invert", false);
  } else if (type == "ByteLevel") {
    p.kind = Kind::ByteLevel;
    // Both options are on when absent, although add_prefix_space starts as false in the struct.
    p.add_prefix_space = bool_or(v, "add_prefix_space", true);
    p.use_regex = bool_or(v, "use_regex", true);
    // Without the regex the pattern stays unset, and apply must not search with it.
    if (p.use_regex) p.pattern.regex = shared_regex(kByteLevelRegex);
  } else if (type == "Whitespace") {
    // Words and runs of punctuation; white space dropped.
    p.kind = Kind::Split;
    p.pattern.regex = shared_regex(kWhitespaceRegex);
    p.behavior = Behavior::Removed;
    // Inverted, the matches are the parts to keep, and Removed drops what lies between them.
    p.invert = true;
  } else if (type == "WhitespaceSplit") {
    p.kind = Kind::WhitespaceSplit;
  } else {
    fail("unsupported pre_tokenizer: " + type);
  }
  return p;
}

std::vector<std::string> PreTokenizer::apply(std::vector<std::string> pieces) const {
  std::vector<std::string> out;
  switch (kind) {
    case Kind::Sequence:
      // Each child splits the pieces left by the one before it.
      for (const auto& c : children) pieces = c.apply(std::move(pieces));
      return pieces;
    case Kind::Split:
      for (const auto& piece : pieces) {
        auto parts = split_by(piece, pattern.find_all(piece), behavior, invert);
        out.insert(out.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
      }
      return out;
    case Kind::WhitespaceSplit:
      for (const auto& piece : pieces) {
        std::size_t pos = 0, start = 0;
        while (pos < piece.size()) {
          // Remembers where this character begins, since decoding moves pos past it; a space of
          // several bytes is then dropped whole.
          const std::size_t at = pos;
          const bool space = is_unicode_space(next_code_point(piece, pos));
          if (space) {
            // A run of spaces, or one at the beginning, leaves nothing between start and at, so no
            // empty piece is added.
            if (at > start) out.push_back(piece.substr(start, at - start));
            start = pos;
          }
        }
        if (piece.size() > start) out.push_back(piece.substr(start));
      }
      return out;
    case Kind::ByteLevel: {
      const auto& alphabet = byte_alphabet();
      for (auto& piece : pieces) {
        // Applies to each piece, not only to the first one of the text.
        if (add_prefix_space && !piece.empty() && piece[0] != ' ') piece.insert(piece.begin(), ' ');
        std::vector<std::string> parts;
        if (use_regex) parts = split_by(piece, pattern.find_all(piece), Behavior::Isolated, false);
        else if (!piece.empty()) parts.push_back(piece);
        for (const auto& part : parts) {
          std::string mapped;
          // Mapping comes after the split, because the regex must see real spaces: once mapped, a
          // space is the letter U+0120 and no longer matches as white space. Each byte becomes one
          // character, so "é" turns into two.
          for (unsigned char c : part) mapped += alphabet[c];
          out.push_back(std::move(mapped));
        }
      }
      return out;
    }
  }
  return pieces;
}

}  // namespace glimmerdeck::ai::clip::detail
