// Feeds arbitrary bytes to the tokenizer reader: up to the first NUL byte
// they are a tokenizer file, after it the text to encode with it. The text is
// also encoded by a small CLIP-style tokenizer (normalizers, the word regex,
// the byte alphabet, BPE with an end-of-word suffix), so any bytes, broken
// UTF-8 included, go through every stage. Nothing may crash: a bad file fails
// with TokenizerError.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ai/clip/tokenizer.h"

namespace {

using glimmerdeck::ai::clip::parse_tokenizer;
using glimmerdeck::ai::clip::Tokenizer;
using glimmerdeck::ai::clip::TokenizerError;

constexpr std::string_view kClipStyle = R"({
  "added_tokens": [
    {"id": 1, "content": "<|startoftext|>", "special": true, "normalized": true},
    {"id": 2, "content": "<|endoftext|>", "special": true, "normalized": false, "lstrip": true}],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "NFC"}, {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}, {"type": "Lowercase"},
    {"type": "Strip", "strip_left": true, "strip_right": true}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "'s|'t|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}, "behavior": "Removed",
     "invert": true},
    {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]},
  "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", 2], "cls": ["<|startoftext|>", 1]},
  "truncation": {"max_length": 77, "direction": "Right"},
  "padding": {"strategy": {"Fixed": 77}, "pad_id": 0},
  "model": {"type": "BPE", "unk_token": "<|endoftext|>", "end_of_word_suffix": "</w>", "byte_fallback": true,
    "vocab": {"!": 0, "<|startoftext|>": 1, "<|endoftext|>": 2, "a": 3, "b": 4, "a</w>": 5, "b</w>": 6,
              "ab</w>": 7, "<0xC3>": 8, "<0xA9>": 9},
    "merges": ["a b</w>"]}
})";

const Tokenizer& clip_style() {
  static const std::shared_ptr<const Tokenizer> tok = parse_tokenizer(kClipStyle);
  return *tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = std::min(bytes.find('\0'), bytes.size());
  const std::string_view file = bytes.substr(0, nul);
  const std::string_view text = nul < bytes.size() ? bytes.substr(nul + 1) : std::string_view("a photo of a dog");
  try {
    (void)clip_style().encode(bytes, true);
  } catch (const TokenizerError&) {
  }
  try {
    const auto tok = parse_tokenizer(file);
    (void)tok->encode(text, true);
    (void)tok->encode(text, false);
  } catch (const TokenizerError&) {
  }
  return 0;
}
