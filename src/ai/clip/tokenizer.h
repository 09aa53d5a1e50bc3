#pragma once
// Our reader of the BPE tokenizer JSON format, covering what CLIP-style files
// use: added and special tokens; normalizers Sequence, NFC, NFD, NFKC, NFKD,
// Lowercase, Strip and Replace (literal or regex); pre-tokenizers Sequence,
// Split (every behaviour, invert), ByteLevel, Whitespace and WhitespaceSplit;
// the BPE model (vocab, merges as strings or pairs, end_of_word_suffix,
// continuing_subword_prefix, unk_token, fuse_unk, byte_fallback,
// ignore_merges); post-processors RobertaProcessing, BertProcessing,
// TemplateProcessing, ByteLevel and Sequence; truncation and padding.
// Anything else fails with TokenizerError, never a crash.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace glimmerdeck::ai::clip {

class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // One sequence: added tokens, normalizer, pre-tokenizer, BPE, truncation
  // (less the special tokens when they are added), post-processor (when
  // `add_special_tokens`) and padding. Throws TokenizerError.
  virtual std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const = 0;
};

// Parses the JSON text of a tokenizer file. Throws TokenizerError.
std::shared_ptr<const Tokenizer> parse_tokenizer(std::string_view json_text);

// Reads and parses the file. A parse is reused while the file's path, size,
// modification time, inode and change time are unchanged, so a replaced file
// takes effect at the next call. Throws TokenizerError.
std::shared_ptr<const Tokenizer> load_tokenizer(const std::filesystem::path& file);

}  // namespace glimmerdeck::ai::clip
