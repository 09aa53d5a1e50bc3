// The tokenizer pipeline. Components are parsed once into small structs;
// encoding walks them in the format's order.
#include "ai/clip/tokenizer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ai/clip/tokenizer_regex.h"
#include "ai/clip/unicode_text.h"

namespace glimmerdeck::ai::clip {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& text) { throw TokenizerError(text); }

const json& member(const json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(std::string(where) + ": missing \"" + key + "\"");
  return *it;
}

std::string text_of(const json& v, const char* what) {
  if (!v.is_string()) fail(std::string(what) + " must be a string");
  return v.get<std::string>();
}

bool bool_or(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(std::string(key) + " must be a boolean");
  return it->get<bool>();
}

std::uint32_t id_of(const json& v, const char* what) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    fail(std::string(what) + " must be a non-negative integer");
  const auto n = v.get<std::uint64_t>();
  if (n > 0xFFFFFFFFull) fail(std::string(what) + " is out of range");
  return static_cast<std::uint32_t>(n);
}

std::size_t size_of(const json& v, const char* what) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    fail(std::string(what) + " must be a non-negative integer");
  return static_cast<std::size_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30));
}

// A literal or regex pattern: {"String": "..."} or {"Regex": "..."}.
struct Pattern {
  std::string literal;
  std::shared_ptr<TokenizerRegex> regex;

  static Pattern parse(const json& v) {
    if (!v.is_object()) fail("pattern must be an object");
    Pattern p;
    if (auto it = v.find("String"); it != v.end()) {
      p.literal = text_of(*it, "pattern String");
    } else if (auto re = v.find("Regex"); re != v.end()) {
      try {
        p.regex = std::make_shared<TokenizerRegex>(text_of(*re, "pattern Regex"));
      } catch (const TokenizerError&) {
        throw;
      } catch (const std::runtime_error& e) {
        fail(e.what());
      }
    } else {
      fail("pattern needs String or Regex");
    }
    return p;
  }

  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const {
    if (regex) return regex->find_all(text);
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (literal.empty()) return out;
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos; pos = text.find(literal, pos + literal.size()))
      out.emplace_back(pos, pos + literal.size());
    return out;
  }
};

// ---- normalizers ---------------------------------------------------------

struct Normalizer {
  enum class Kind { Sequence, Form, Lowercase, Strip, Replace } kind = Kind::Sequence;
  std::vector<Normalizer> children;
  NormalForm form = NormalForm::NFC;
  bool left = true, right = true;
  Pattern pattern;
  std::string content;

  static Normalizer parse(const json& v) {
    if (!v.is_object()) fail("normalizer must be an object");
    const std::string type = text_of(member(v, "type", "normalizer"), "normalizer type");
    Normalizer n;
    if (type == "Sequence") {
      const json& list = member(v, "normalizers", "Sequence");
      if (!list.is_array()) fail("Sequence normalizers must be an array");
      for (const auto& c : list) n.children.push_back(parse(c));
    } else if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
      n.kind = Kind::Form;
      n.form = type == "NFC" ? NormalForm::NFC : type == "NFD" ? NormalForm::NFD : type == "NFKC" ? NormalForm::NFKC : NormalForm::NFKD;
    } else if (type == "Lowercase") {
      n.kind = Kind::Lowercase;
    } else if (type == "Strip") {
      n.kind = Kind::Strip;
      n.left = bool_or(v, "strip_left", true);
      n.right = bool_or(v, "strip_right", true);
    } else if (type == "Replace") {
      n.kind = Kind::Replace;
      n.pattern = Pattern::parse(member(v, "pattern", "Replace"));
      n.content = text_of(member(v, "content", "Replace"), "Replace content");
    } else {
      fail("unsupported normalizer: " + type);
    }
    return n;
  }

  std::string apply(std::string text) const {
    switch (kind) {
      case Kind::Sequence:
        for (const auto& c : children) text = c.apply(std::move(text));
        return text;
      case Kind::Form: return normalize_text(text, form);
      case Kind::Lowercase: return lower_text(text);
      case Kind::Strip: return trim_text(text, left, right);
      case Kind::Replace: {
        std::string out;
        std::size_t prev = 0;
        for (auto [b, e] : pattern.find_all(text)) {
          out.append(text, prev, b - prev);
          out += content;
          prev = e;
        }
        out.append(text, prev, std::string::npos);
        return out;
      }
    }
    return text;
  }
};

// ---- pre-tokenizers ------------------------------------------------------

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

using Span = std::pair<std::size_t, std::size_t>;

// Splits `text` at the matches as the format's split behaviours define.
std::vector<std::string> split_by(std::string_view text, const std::vector<Span>& match_spans, Behavior behavior,
                                  bool invert) {
  std::vector<std::pair<Span, bool>> parts;
  if (text.empty()) return {};
  std::size_t prev = 0;
  for (auto [b, e] : match_spans) {
    if (prev != b) parts.push_back({{prev, b}, false});
    parts.push_back({{b, e}, true});
    prev = e;
  }
  if (prev != text.size()) parts.push_back({{prev, text.size()}, false});
  if (invert)
    for (auto& p : parts) p.second = !p.second;

  std::vector<Span> kept;
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Removed:
      for (auto& [span, m] : parts)
        if (!m) kept.push_back(span);
      break;
    case Behavior::Isolated:
      for (auto& [span, m] : parts) kept.push_back(span);
      break;
    case Behavior::MergedWithPrevious:
      for (auto& [span, m] : parts) {
        if (m && !previous_match && !kept.empty()) kept.back().second = span.second;
        else kept.push_back(span);
        previous_match = m;
      }
      break;
    case Behavior::MergedWithNext:
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->second && !previous_match && !kept.empty()) kept.back().first = it->first.first;
        else kept.push_back(it->first);
        previous_match = it->second;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    case Behavior::Contiguous:
      for (auto& [span, m] : parts) {
        if (m == previous_match && !kept.empty()) kept.back().second = span.second;
        else kept.push_back(span);
        previous_match = m;
      }
      break;
  }
  std::vector<std::string> out;
  for (auto [b, e] : kept)
    if (e > b) out.emplace_back(text.substr(b, e - b));
  return out;
}

// The byte-to-unicode alphabet of byte-level BPE, as UTF-8 texts.
const std::array<std::string, 256>& byte_alphabet() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
      std::string s;
      if (cp < 0x80) {
        s += static_cast<char>(cp);
      } else {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
      }
      t[static_cast<std::size_t>(b)] = s;
    }
    return t;
  }();
  return table;
}

constexpr const char* kByteLevelRegex =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr const char* kWhitespaceRegex = R"(\w+|[^\w\s]+)";

std::shared_ptr<TokenizerRegex> shared_regex(const char* pattern) {
  return std::make_shared<TokenizerRegex>(pattern);
}

struct PreTokenizer {
  enum class Kind { Sequence, Split, ByteLevel, WhitespaceSplit } kind = Kind::Sequence;
  std::vector<PreTokenizer> children;
  Pattern pattern;
  Behavior behavior = Behavior::Removed;
  bool invert = false;
  bool add_prefix_space = false, use_regex = true;

  static Behavior behavior_of(const json& v) {
    const std::string b = text_of(v, "Split behavior");
    if (b == "Removed") return Behavior::Removed;
    if (b == "Isolated") return Behavior::Isolated;
    if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (b == "MergedWithNext") return Behavior::MergedWithNext;
    if (b == "Contiguous") return Behavior::Contiguous;
    fail("unsupported Split behavior: " + b);
  }

  static PreTokenizer parse(const json& v) {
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
      p.add_prefix_space = bool_or(v, "add_prefix_space", true);
      p.use_regex = bool_or(v, "use_regex", true);
      if (p.use_regex) p.pattern.regex = shared_regex(kByteLevelRegex);
    } else if (type == "Whitespace") {
      // Words and runs of punctuation; white space dropped.
      p.kind = Kind::Split;
      p.pattern.regex = shared_regex(kWhitespaceRegex);
      p.behavior = Behavior::Removed;
      p.invert = true;
    } else if (type == "WhitespaceSplit") {
      p.kind = Kind::WhitespaceSplit;
    } else {
      fail("unsupported pre_tokenizer: " + type);
    }
    return p;
  }

  std::vector<std::string> apply(std::vector<std::string> pieces) const {
    std::vector<std::string> out;
    switch (kind) {
      case Kind::Sequence:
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
            const std::size_t at = pos;
            const bool space = is_unicode_space(next_code_point(piece, pos));
            if (space) {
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
          if (add_prefix_space && !piece.empty() && piece[0] != ' ') piece.insert(piece.begin(), ' ');
          std::vector<std::string> parts;
          if (use_regex) parts = split_by(piece, pattern.find_all(piece), Behavior::Isolated, false);
          else if (!piece.empty()) parts.push_back(piece);
          for (const auto& part : parts) {
            std::string mapped;
            for (unsigned char c : part) mapped += alphabet[c];
            out.push_back(std::move(mapped));
          }
        }
        return out;
      }
    }
    return pieces;
  }
};

// ---- the BPE model -------------------------------------------------------

struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const {
    return std::hash<std::uint64_t>()(std::uint64_t(p.first) << 32 | p.second);
  }
};

struct Bpe {
  std::unordered_map<std::string, std::uint32_t> vocab;
  // (left id, right id) → (rank, merged id)
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>, PairHash> merges;
  std::optional<std::string> unk_token;
  std::string prefix, suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

  static Bpe parse(const json& v) {
    if (!v.is_object()) fail("model must be an object");
    if (auto t = v.find("type"); t != v.end() && !t->is_null()) {
      const std::string type = text_of(*t, "model type");
      if (type != "BPE") fail("unsupported model: " + type);
    }
    Bpe m;
    const json& vocab = member(v, "vocab", "BPE");
    if (!vocab.is_object()) fail("BPE vocab must be an object");
    for (auto it = vocab.begin(); it != vocab.end(); ++it) m.vocab[it.key()] = id_of(it.value(), "vocab id");
    if (auto d = v.find("dropout"); d != v.end() && !d->is_null()) {
      if (!d->is_number() || d->get<double>() != 0.0) fail("BPE dropout is not supported");
    }
    if (auto u = v.find("unk_token"); u != v.end() && !u->is_null()) m.unk_token = text_of(*u, "unk_token");
    if (auto p = v.find("continuing_subword_prefix"); p != v.end() && !p->is_null())
      m.prefix = text_of(*p, "continuing_subword_prefix");
    if (auto s = v.find("end_of_word_suffix"); s != v.end() && !s->is_null()) m.suffix = text_of(*s, "end_of_word_suffix");
    m.fuse_unk = bool_or(v, "fuse_unk", false);
    m.byte_fallback = bool_or(v, "byte_fallback", false);
    m.ignore_merges = bool_or(v, "ignore_merges", false);

    const json& merges = member(v, "merges", "BPE");
    if (!merges.is_array()) fail("BPE merges must be an array");
    std::uint32_t rank = 0;
    for (const auto& entry : merges) {
      std::string a, b;
      if (entry.is_string()) {
        const std::string s = entry.get<std::string>();
        const auto space = s.find(' ');
        if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
          fail("merge '" + s + "' is not two tokens separated by one space");
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
        a = entry[0].get<std::string>();
        b = entry[1].get<std::string>();
      } else {
        fail("merge entries must be strings or pairs of strings");
      }
      const auto ia = m.vocab.find(a), ib = m.vocab.find(b);
      if (ia == m.vocab.end() || ib == m.vocab.end()) fail("merge token out of vocabulary: " + a + " " + b);
      std::string merged = a;
      merged += (!m.prefix.empty() && b.starts_with(m.prefix)) ? b.substr(m.prefix.size()) : b;
      const auto im = m.vocab.find(merged);
      if (im == m.vocab.end()) fail("merge result out of vocabulary: " + merged);
      m.merges.try_emplace({ia->second, ib->second}, rank, im->second);
      ++rank;
    }
    if (m.unk_token && !m.vocab.contains(*m.unk_token)) fail("unk_token out of vocabulary: " + *m.unk_token);
    return m;
  }

  void encode_word(const std::string& word, std::vector<std::uint32_t>& out) const {
    if (word.empty()) return;
    if (ignore_merges) {
      if (auto it = vocab.find(word); it != vocab.end()) {
        out.push_back(it->second);
        return;
      }
    }
    std::vector<std::uint32_t> symbols;
    bool last_unk = false;
    std::size_t pos = 0;
    bool first = true;
    while (pos < word.size()) {
      const std::size_t start = pos;
      next_code_point(word, pos);
      std::string s = word.substr(start, pos - start);
      const std::string raw = s;
      if (!first && !prefix.empty()) s = prefix + s;
      if (pos >= word.size() && !suffix.empty()) s += suffix;
      first = false;
      if (auto it = vocab.find(s); it != vocab.end()) {
        symbols.push_back(it->second);
        last_unk = false;
        continue;
      }
      if (byte_fallback) {
        std::vector<std::uint32_t> bytes;
        for (unsigned char c : raw) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", c);
          auto bt = vocab.find(name);
          if (bt == vocab.end()) {
            bytes.clear();
            break;
          }
          bytes.push_back(bt->second);
        }
        if (!bytes.empty()) {
          symbols.insert(symbols.end(), bytes.begin(), bytes.end());
          last_unk = false;
          continue;
        }
      }
      if (!unk_token) continue;  // no unknown token: the character is dropped
      if (fuse_unk && last_unk) continue;
      symbols.push_back(vocab.at(*unk_token));
      last_unk = true;
    }
    // Merge the best-ranked adjacent pair, leftmost first, until none is left.
    while (symbols.size() > 1) {
      std::size_t best = symbols.size();
      std::uint32_t best_rank = 0, best_id = 0;
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto it = merges.find({symbols[i], symbols[i + 1]});
        if (it == merges.end()) continue;
        if (best == symbols.size() || it->second.first < best_rank) {
          best = i;
          best_rank = it->second.first;
          best_id = it->second.second;
        }
      }
      if (best == symbols.size()) break;
      symbols[best] = best_id;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    out.insert(out.end(), symbols.begin(), symbols.end());
  }
};

// ---- post-processors -----------------------------------------------------

struct PostProcessor {
  enum class Kind { None, Wrap, Template, Sequence } kind = Kind::None;
  std::uint32_t cls = 0, sep = 0;  // Wrap: cls + ids + sep
  // Template: the single sequence's pieces; an empty vector stands for the sequence.
  std::vector<std::vector<std::uint32_t>> pieces;
  std::vector<PostProcessor> children;

  static std::uint32_t pair_id(const json& v, const char* what) {
    if (!v.is_array() || v.size() != 2 || !v[0].is_string()) fail(std::string(what) + " must be [token, id]");
    return id_of(v[1], what);
  }

  static PostProcessor parse(const json& v) {
    if (!v.is_object()) fail("post_processor must be an object");
    const std::string type = text_of(member(v, "type", "post_processor"), "post_processor type");
    PostProcessor p;
    if (type == "RobertaProcessing" || type == "BertProcessing") {
      p.kind = Kind::Wrap;
      p.cls = pair_id(member(v, "cls", type.c_str()), "cls");
      p.sep = pair_id(member(v, "sep", type.c_str()), "sep");
    } else if (type == "TemplateProcessing") {
      p.kind = Kind::Template;
      const json& single = member(v, "single", "TemplateProcessing");
      const json& specials = member(v, "special_tokens", "TemplateProcessing");
      if (!single.is_array() || !specials.is_object()) fail("TemplateProcessing single/special_tokens malformed");
      for (const auto& piece : single) {
        if (!piece.is_object()) fail("template piece must be an object");
        if (auto s = piece.find("SpecialToken"); s != piece.end()) {
          const std::string name = text_of(member(*s, "id", "SpecialToken"), "SpecialToken id");
          auto tok = specials.find(name);
          if (tok == specials.end()) fail("template special token not defined: " + name);
          const json& ids = member(*tok, "ids", "special token");
          if (!ids.is_array() || ids.empty()) fail("special token ids must be a non-empty array: " + name);
          std::vector<std::uint32_t> list;
          for (const auto& id : ids) list.push_back(id_of(id, "special token id"));
          p.pieces.push_back(std::move(list));
        } else if (auto q = piece.find("Sequence"); q != piece.end()) {
          const std::string id = text_of(member(*q, "id", "Sequence"), "Sequence id");
          if (id != "A") fail("single template names sequence " + id);
          p.pieces.emplace_back();
        } else {
          fail("unknown template piece");
        }
      }
    } else if (type == "ByteLevel") {
      p.kind = Kind::None;  // only offsets change; ids do not
    } else if (type == "Sequence") {
      p.kind = Kind::Sequence;
      const json& list = member(v, "processors", "Sequence");
      if (!list.is_array()) fail("Sequence processors must be an array");
      for (const auto& c : list) p.children.push_back(parse(c));
    } else {
      fail("unsupported post_processor: " + type);
    }
    return p;
  }

  std::size_t added() const {
    switch (kind) {
      case Kind::None: return 0;
      case Kind::Wrap: return 2;
      case Kind::Template: {
        std::size_t n = 0;
        for (const auto& piece : pieces) n += piece.size();
        return n;
      }
      case Kind::Sequence: {
        std::size_t n = 0;
        for (const auto& c : children) n += c.added();
        return n;
      }
    }
    return 0;
  }

  std::vector<std::uint32_t> apply(std::vector<std::uint32_t> ids) const {
    switch (kind) {
      case Kind::None: return ids;
      case Kind::Wrap: {
        std::vector<std::uint32_t> out{cls};
        out.insert(out.end(), ids.begin(), ids.end());
        out.push_back(sep);
        return out;
      }
      case Kind::Template: {
        std::vector<std::uint32_t> out;
        for (const auto& piece : pieces) {
          if (piece.empty()) out.insert(out.end(), ids.begin(), ids.end());
          else out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
      }
      case Kind::Sequence:
        for (const auto& c : children) ids = c.apply(std::move(ids));
        return ids;
    }
    return ids;
  }
};

// ---- added tokens, truncation, padding -----------------------------------

struct AddedToken {
  std::string content;
  std::string pattern;  // what is matched: the content, normalised for a normalised token
  std::uint32_t id = 0;
  bool single_word = false, lstrip = false, rstrip = false, normalized = false;
};

struct Truncation {
  std::size_t max_length = 0;
  bool left = false;
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: the longest of the batch (this sequence)
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0;
  bool left = false;
};

struct Piece {
  std::string text;
  std::optional<std::uint32_t> token;  // set: an added token already matched
};

// Splits every unmatched piece at the added tokens of `tokens`.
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
        if (!best || t->pattern.size() > best->pattern.size()) best = t;
      }
      if (!best) {
        next_code_point(s, pos);
        continue;
      }
      std::size_t b = pos, e = pos + best->pattern.size();
      if (best->lstrip)
        while (b > start && is_unicode_space(previous_code_point(s, b))) {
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

class JsonTokenizer final : public Tokenizer {
 public:
  explicit JsonTokenizer(const json& root) {
    if (!root.is_object()) fail("top level must be an object");
    if (auto a = root.find("added_tokens"); a != root.end() && !a->is_null()) {
      if (!a->is_array()) fail("added_tokens must be an array");
      for (const auto& t : *a) {
        if (!t.is_object()) fail("added token must be an object");
        AddedToken tok;
        tok.id = id_of(member(t, "id", "added token"), "added token id");
        tok.content = text_of(member(t, "content", "added token"), "added token content");
        tok.single_word = bool_or(t, "single_word", false);
        tok.lstrip = bool_or(t, "lstrip", false);
        tok.rstrip = bool_or(t, "rstrip", false);
        tok.normalized = bool_or(t, "normalized", !bool_or(t, "special", false));
        added_.push_back(std::move(tok));
      }
    }
    if (auto n = root.find("normalizer"); n != root.end() && !n->is_null()) normalizer_ = Normalizer::parse(*n);
    // A normalised token is looked for in the normalised text, so its own
    // content is normalised the same way first.
    for (auto& t : added_) {
      t.pattern = t.normalized && normalizer_ ? normalizer_->apply(t.content) : t.content;
      (t.normalized ? normalized_tokens_ : raw_tokens_).push_back(&t);
    }
    if (auto p = root.find("pre_tokenizer"); p != root.end() && !p->is_null()) pre_ = PreTokenizer::parse(*p);
    model_ = Bpe::parse(member(root, "model", "tokenizer"));
    if (auto p = root.find("post_processor"); p != root.end() && !p->is_null()) post_ = PostProcessor::parse(*p);
    if (auto t = root.find("truncation"); t != root.end() && !t->is_null()) {
      if (!t->is_object()) fail("truncation must be an object");
      Truncation tr;
      tr.max_length = size_of(member(*t, "max_length", "truncation"), "truncation max_length");
      if (auto d = t->find("direction"); d != t->end() && !d->is_null()) {
        const std::string dir = text_of(*d, "truncation direction");
        if (dir != "Left" && dir != "Right") fail("unsupported truncation direction: " + dir);
        tr.left = dir == "Left";
      }
      truncation_ = tr;
    }
    if (auto p = root.find("padding"); p != root.end() && !p->is_null()) {
      if (!p->is_object()) fail("padding must be an object");
      Padding pad;
      const json& strategy = member(*p, "strategy", "padding");
      if (strategy.is_object() && strategy.contains("Fixed")) pad.fixed = size_of(strategy["Fixed"], "padding Fixed");
      else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest"))
        fail("unsupported padding strategy");
      if (auto d = p->find("direction"); d != p->end() && !d->is_null()) {
        const std::string dir = text_of(*d, "padding direction");
        if (dir != "Left" && dir != "Right") fail("unsupported padding direction: " + dir);
        pad.left = dir == "Left";
      }
      if (auto m = p->find("pad_to_multiple_of"); m != p->end() && !m->is_null())
        pad.multiple_of = size_of(*m, "pad_to_multiple_of");
      if (auto id = p->find("pad_id"); id != p->end() && !id->is_null()) pad.pad_id = id_of(*id, "pad_id");
      padding_ = pad;
    }
  }

  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const override {
    std::vector<Piece> pieces = split_added({{std::string(text), std::nullopt}}, raw_tokens_);
    for (auto& p : pieces)
      if (!p.token && normalizer_) p.text = normalizer_->apply(std::move(p.text));
    pieces = split_added(std::move(pieces), normalized_tokens_);
    std::vector<std::uint32_t> ids;
    for (auto& p : pieces) {
      if (p.token) {
        ids.push_back(*p.token);
        continue;
      }
      std::vector<std::string> words{std::move(p.text)};
      if (pre_) words = pre_->apply(std::move(words));
      for (const auto& w : words) model_.encode_word(w, ids);
    }
    if (truncation_) {
      std::size_t max = truncation_->max_length;
      const std::size_t added = add_special_tokens && post_ ? post_->added() : 0;
      if (added > 0) {
        if (max < added)
          fail("truncation max_length " + std::to_string(max) + " is shorter than the " + std::to_string(added) +
               " special tokens");
        max -= added;
      }
      if (ids.size() > max) {
        if (truncation_->left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max));
        else ids.resize(max);
      }
    }
    if (add_special_tokens && post_) ids = post_->apply(std::move(ids));
    if (padding_) {
      std::size_t target = padding_->fixed.value_or(ids.size());
      target = std::max(target, ids.size());
      if (padding_->multiple_of > 0 && target % padding_->multiple_of != 0)
        target += padding_->multiple_of - target % padding_->multiple_of;
      if (target > (1u << 20)) fail("padding length too large");
      const std::size_t n = target - ids.size();
      if (padding_->left) ids.insert(ids.begin(), n, padding_->pad_id);
      else ids.insert(ids.end(), n, padding_->pad_id);
    }
    return ids;
  }

 private:
  std::vector<AddedToken> added_;
  std::vector<const AddedToken*> raw_tokens_, normalized_tokens_;
  std::optional<Normalizer> normalizer_;
  std::optional<PreTokenizer> pre_;
  Bpe model_;
  std::optional<PostProcessor> post_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

struct CacheKey {
  std::uintmax_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  std::uint64_t ino = 0;
  bool operator==(const CacheKey&) const = default;
};

}  // namespace

std::shared_ptr<const Tokenizer> parse_tokenizer(std::string_view json_text) {
  json root = json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (root.is_discarded()) fail("invalid JSON");
  try {
    return std::make_shared<JsonTokenizer>(root);
  } catch (const TokenizerError&) {
    throw;
  } catch (const std::exception& e) {
    // A JSON value of an unexpected type inside a component.
    fail(e.what());
  }
}

std::shared_ptr<const Tokenizer> load_tokenizer(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::pair<CacheKey, std::shared_ptr<const Tokenizer>>> cache;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) fail("cannot read " + file.string());
  const CacheKey key{static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec, static_cast<std::uint64_t>(st.st_ino)};
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(file); it != cache.end() && it->second.first == key) return it->second.second;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  auto tok = parse_tokenizer(ss.str());
  std::lock_guard lock(mutex);
  cache[file] = {key, tok};
  return tok;
}

}  // namespace glimmerdeck::ai::clip
