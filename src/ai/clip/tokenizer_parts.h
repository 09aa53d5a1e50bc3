#pragma once
// The parts of the tokenizer reader, shared by its source files: the JSON
// readers every part uses and each part's parsed form. Each part parses
// itself from its JSON object (throwing TokenizerError) and applies itself
// in the order the format defines (see tokenizer.cpp). Not for use outside
// the tokenizer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/clip/tokenizer.h"
#include "ai/clip/tokenizer_regex.h"
#include "ai/clip/unicode_text.h"

namespace glimmerdeck::ai::clip::detail {

using nlohmann::json;

// ---- JSON readers (tokenizer.cpp) -----------------------------------------

[[noreturn]] void fail(const std::string& text);
// The member `key` of `obj`; fails naming `where` when it is missing.
const json& member(const json& obj, const char* key, const char* where);
std::string text_of(const json& v, const char* what);
// A boolean member; absent or null gives `fallback`.
bool bool_or(const json& obj, const char* key, bool fallback);
// A non-negative integer that fits 32 bits.
std::uint32_t id_of(const json& v, const char* what);
// A non-negative integer, capped at 2^30.
std::size_t size_of(const json& v, const char* what);

// A literal or regex pattern: {"String": "..."} or {"Regex": "..."}.
struct Pattern {
  std::string literal;
  std::shared_ptr<TokenizerRegex> regex;

  static Pattern parse(const json& v);
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
};

// ---- normalizers (tokenizer_normalizers.cpp) ------------------------------

struct Normalizer {
  enum class Kind { Sequence, Form, Lowercase, Strip, Replace } kind = Kind::Sequence;
  std::vector<Normalizer> children;
  NormalForm form = NormalForm::NFC;
  bool left = true, right = true;
  Pattern pattern;
  std::string content;

  static Normalizer parse(const json& v);
  std::string apply(std::string text) const;
};

// ---- pre-tokenizers (tokenizer_pretokenizers.cpp) -------------------------

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

struct PreTokenizer {
  enum class Kind { Sequence, Split, ByteLevel, WhitespaceSplit } kind = Kind::Sequence;
  std::vector<PreTokenizer> children;
  Pattern pattern;
  Behavior behavior = Behavior::Removed;
  bool invert = false;
  bool add_prefix_space = false, use_regex = true;

  static Behavior behavior_of(const json& v);
  static PreTokenizer parse(const json& v);
  std::vector<std::string> apply(std::vector<std::string> pieces) const;
};

// ---- the BPE model (tokenizer_bpe.cpp) ------------------------------------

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

  static Bpe parse(const json& v);
  // Appends the ids of one pre-tokenized word.
  void encode_word(const std::string& word, std::vector<std::uint32_t>& out) const;
};

// ---- post-processors (tokenizer_postprocessors.cpp) -----------------------

struct PostProcessor {
  enum class Kind { None, Wrap, Template, Sequence } kind = Kind::None;
  std::uint32_t cls = 0, sep = 0;  // Wrap: cls + ids + sep
  // Template: the single sequence's pieces; an empty vector stands for the sequence.
  std::vector<std::vector<std::uint32_t>> pieces;
  std::vector<PostProcessor> children;

  static std::uint32_t pair_id(const json& v, const char* what);
  static PostProcessor parse(const json& v);
  // How many ids apply() adds to a sequence.
  std::size_t added() const;
  std::vector<std::uint32_t> apply(std::vector<std::uint32_t> ids) const;
};

// ---- added tokens, truncation, padding (tokenizer_added_tokens.cpp) -------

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
std::vector<Piece> split_added(std::vector<Piece> pieces, const std::vector<const AddedToken*>& tokens);

}  // namespace glimmerdeck::ai::clip::detail
