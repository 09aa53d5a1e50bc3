// The tokenizer reader: every component on small hand-made files whose ids
// follow from the format's definition, the CLIP-style fixture, bad files.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/clip/tokenizer.h"
#include "support/temp_home.h"

namespace glimmerdeck::ai::clip {
namespace {

using nlohmann::json;
using Ids = std::vector<std::uint32_t>;

// A letter vocabulary: "a".."e" are 10..14, "ab" 20, "abc" 21, "cd" 22,
// "[UNK]" 1, "[CLS]" 2, "[SEP]" 3, "[PAD]" 0; merges "a b", "ab c", "c d".
json base(json overrides = json::object()) {
  json t = {
      {"added_tokens", json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"post_processor", nullptr},
      {"model",
       {{"type", "BPE"},
        {"vocab", {{"[PAD]", 0}, {"[UNK]", 1}, {"[CLS]", 2}, {"[SEP]", 3}, {"a", 10}, {"b", 11}, {"c", 12}, {"d", 13},
                   {"e", 14}, {"ab", 20}, {"abc", 21}, {"cd", 22}}},
        {"merges", {"a b", "ab c", "c d"}},
        {"unk_token", "[UNK]"}}},
  };
  for (auto it = overrides.begin(); it != overrides.end(); ++it) t[it.key()] = it.value();
  return t;
}

Ids encode(const json& t, std::string_view text, bool special = true) {
  return parse_tokenizer(t.dump())->encode(text, special);
}

TEST(Tokenizer, BpeModelOptions) {
  EXPECT_EQ(encode(base(), "abc ab cd e"), (Ids{21, 20, 22, 14}));
  EXPECT_EQ(encode(base(), "abcd"), (Ids{21, 13}));  // "ab c" ranks before "c d"
  EXPECT_EQ(encode(base(), "axxb"), (Ids{10, 1, 1, 11}));
  json fused = base();
  fused["model"]["fuse_unk"] = true;
  EXPECT_EQ(encode(fused, "axxb"), (Ids{10, 1, 11}));
  json no_unk = base();
  no_unk["model"].erase("unk_token");
  EXPECT_EQ(encode(no_unk, "axb"), (Ids{20}));  // unknown characters are dropped
  json pairs = base();
  pairs["model"]["merges"] = json::array({json::array({"a", "b"}), json::array({"ab", "c"}), json::array({"c", "d"})});
  EXPECT_EQ(encode(pairs, "abc"), (Ids{21}));
  json fallback = base();
  fallback["model"]["byte_fallback"] = true;
  fallback["model"]["vocab"]["<0x78>"] = 30;
  EXPECT_EQ(encode(fallback, "axz"), (Ids{10, 30, 1}));  // 'z' has no byte token: unknown
  // Prefix and suffix: continuing pieces carry "##", the last one "</w>".
  json affixed = base();
  affixed["model"]["vocab"] = {{"[UNK]", 1}, {"a", 10}, {"##b", 11}, {"##c</w>", 12}, {"ab", 20}, {"abc</w>", 21},
                               {"b</w>", 13}};
  affixed["model"]["merges"] = {"a ##b", "ab ##c</w>"};
  affixed["model"]["continuing_subword_prefix"] = "##";
  affixed["model"]["end_of_word_suffix"] = "</w>";
  EXPECT_EQ(encode(affixed, "abc b"), (Ids{21, 13}));
  json whole = base();
  whole["model"]["ignore_merges"] = true;
  whole["model"]["vocab"]["abcd"] = 40;
  EXPECT_EQ(encode(whole, "abcd abc"), (Ids{40, 21}));
}

TEST(Tokenizer, Normalizers) {
  struct Case {
    json normalizer;
    std::string text;
    Ids ids;
  } cases[] = {
      {{{"type", "Lowercase"}}, "AB C", {20, 12}},
      {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", false}}, "  ab", {20}},
      {{{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", "c"}}, "abx", {21}},
      {{{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]+"}}}, {"content", " "}}, "ab12cd", {20, 22}},
      // NFKC folds the full-width letters; NFC leaves them (unknown).
      {{{"type", "NFKC"}}, "\xEF\xBD\x81\xEF\xBD\x82", {20}},
      {{{"type", "NFC"}}, "\xEF\xBD\x81", {1}},
      {{{"type", "Sequence"}, {"normalizers", {{{"type", "NFKC"}}, {{"type", "Lowercase"}}}}}, "\xEF\xBC\xA1" "B", {20}},
  };
  for (const auto& c : cases) {
    json t = base();
    t["normalizer"] = c.normalizer;
    EXPECT_EQ(encode(t, c.text), c.ids) << c.normalizer.dump();
  }
}

TEST(Tokenizer, SplitBehaviours) {
  // Pieces are encoded separately, so the ids show where the text was cut.
  struct Case {
    const char* behavior;
    bool invert;
    Ids ids;
  } cases[] = {
      {"Removed", false, {20, 22}},                       // "ab" | "cd"
      {"Isolated", false, {20, 14, 22}},                  // "ab" "e" "cd"
      {"MergedWithPrevious", false, {20, 14, 22}},        // "abe" → ab e, "cd"
      {"MergedWithNext", false, {20, 14, 22}},            // "ab", "ecd" → e cd
      {"Contiguous", false, {20, 14, 22}},
      {"Removed", true, {14}},                            // only the matches stay
  };
  for (const auto& c : cases) {
    json t = base();
    t["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "e"}}}, {"behavior", c.behavior},
                          {"invert", c.invert}};
    EXPECT_EQ(encode(t, "abecd"), c.ids) << c.behavior << c.invert;
  }
  // MergedWithPrevious keeps "abc" whole where Isolated cuts it.
  json t = base();
  t["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "c"}}}, {"behavior", "MergedWithPrevious"}};
  EXPECT_EQ(encode(t, "abcd"), (Ids{21, 13}));
  t["pre_tokenizer"]["behavior"] = "MergedWithNext";
  EXPECT_EQ(encode(t, "abcd"), (Ids{20, 22}));
  t["pre_tokenizer"]["behavior"] = "Contiguous";
  t["pre_tokenizer"]["pattern"] = {{"Regex", "[ab]"}};
  EXPECT_EQ(encode(t, "abcd"), (Ids{20, 22}));
}

TEST(Tokenizer, WhitespaceAndByteLevel) {
  json t = base();
  t["pre_tokenizer"] = {{"type", "Whitespace"}};
  t["model"]["vocab"]["!"] = 50;
  EXPECT_EQ(encode(t, "ab!cd  e"), (Ids{20, 50, 22, 14}));
  // Byte level: a space becomes "Ġ" (U+0120), and the prefix space is added.
  json b = base();
  b["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}};
  b["model"]["vocab"]["\xC4\xA0"] = 60;
  b["model"]["vocab"]["\xC4\xA0" "ab"] = 61;
  b["model"]["merges"].push_back("\xC4\xA0 ab");
  EXPECT_EQ(encode(b, "ab ab"), (Ids{61, 61}));
  b["pre_tokenizer"]["add_prefix_space"] = false;
  EXPECT_EQ(encode(b, "ab ab"), (Ids{20, 61}));
  // A byte outside the printable set maps into the 256+ range: "\n" is "Ċ".
  b["model"]["vocab"]["\xC4\x8A"] = 62;
  EXPECT_EQ(encode(b, "\n"), (Ids{62}));
}

TEST(Tokenizer, AddedTokensPostProcessorsTruncationPadding) {
  json t = base();
  t["added_tokens"] = {{{"id", 3}, {"content", "[SEP]"}, {"special", true}},
                       {{"id", 2}, {"content", "[CLS]"}, {"special", true}, {"rstrip", true}}};
  EXPECT_EQ(encode(t, "ab[SEP]cd"), (Ids{20, 3, 22}));
  EXPECT_EQ(encode(t, "[CLS]   ab"), (Ids{2, 20}));

  json roberta = base();
  roberta["post_processor"] = {{"type", "RobertaProcessing"}, {"cls", {"[CLS]", 2}}, {"sep", {"[SEP]", 3}}};
  EXPECT_EQ(encode(roberta, "ab cd"), (Ids{2, 20, 22, 3}));
  EXPECT_EQ(encode(roberta, "ab cd", false), (Ids{20, 22}));
  EXPECT_EQ(encode(roberta, ""), (Ids{2, 3}));
  roberta["post_processor"]["type"] = "BertProcessing";
  EXPECT_EQ(encode(roberta, "ab"), (Ids{2, 20, 3}));

  json tmpl = base();
  tmpl["post_processor"] = {
      {"type", "TemplateProcessing"},
      {"single", {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
      {"pair", json::array()},
      {"special_tokens", {{"[CLS]", {{"id", "[CLS]"}, {"ids", {2}}, {"tokens", {"[CLS]"}}}}}}};
  EXPECT_EQ(encode(tmpl, "ab"), (Ids{2, 20}));

  // Truncation leaves room for the special tokens; padding fills to the length.
  json cut = roberta;
  cut["truncation"] = {{"max_length", 4}, {"strategy", "LongestFirst"}, {"stride", 0}, {"direction", "Right"}};
  EXPECT_EQ(encode(cut, "ab cd e a"), (Ids{2, 20, 22, 3}));
  cut["truncation"]["direction"] = "Left";
  EXPECT_EQ(encode(cut, "ab cd e a"), (Ids{2, 14, 10, 3}));
  EXPECT_EQ(encode(cut, "ab cd e a e", false), (Ids{22, 14, 10, 14}));  // no special tokens: all 4 places
  cut["truncation"]["max_length"] = 1;
  EXPECT_THROW(encode(cut, "ab"), TokenizerError);
  json pad = roberta;
  pad["padding"] = {{"strategy", {{"Fixed", 6}}}, {"direction", "Right"}, {"pad_id", 0}, {"pad_to_multiple_of", nullptr}};
  EXPECT_EQ(encode(pad, "ab"), (Ids{2, 20, 3, 0, 0, 0}));
  pad["padding"] = {{"strategy", "BatchLongest"}, {"direction", "Left"}, {"pad_id", 9}, {"pad_to_multiple_of", 4}};
  EXPECT_EQ(encode(pad, "ab cd"), (Ids{2, 20, 22, 3}));
  EXPECT_EQ(encode(pad, "ab"), (Ids{9, 2, 20, 3}));
}

TEST(Tokenizer, ClipStyleFixture) {
  auto tok = load_tokenizer(std::filesystem::path(GD_SOURCE_DIR) / "tests/fixtures/ai/clip_tokenizer.json");
  // a</w> is 29; photo</w> 78, of</w> 79, beach</w> 66; start 1, end 2.
  EXPECT_EQ(tok->encode("A  photo of\ta BEACH", true), (Ids{1, 29, 78, 79, 29, 66, 2}));
  EXPECT_EQ(tok->encode("", true), (Ids{1, 2}));
  // Unknown characters become the end token (the unknown token of CLIP files).
  EXPECT_EQ(tok->encode("red 7", true), (Ids{1, 56, 2, 2}));
  EXPECT_EQ(tok->encode("red<|endoftext|>", false), (Ids{56, 2}));
}

TEST(Tokenizer, BadFilesFailCleanly) {
  const char* bad[] = {
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [)",
      R"([1, 2])",
      R"({"model": {"type": "WordPiece", "vocab": {}}})",
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]}})",
      R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})",
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": [], "unk_token": "zz"}})",
      R"({"normalizer": {"type": "Precompiled"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
      R"({"pre_tokenizer": {"type": "Metaspace"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
      R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(["}, "behavior": "Removed"},
          "model": {"type": "BPE", "vocab": {}, "merges": []}})",
      R"({"pre_tokenizer": {"type": "Split", "pattern": {"String": "a"}, "behavior": "Sideways"},
          "model": {"type": "BPE", "vocab": {}, "merges": []}})",
      R"({"post_processor": {"type": "Unknown"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
      R"({"normalizer": {"type": "Lowercase"}, "model": {"type": "BPE", "vocab": 5, "merges": []}})",
      R"({"normalizer": 7, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
      R"({"added_tokens": [{"content": "x"}], "model": {"type": "BPE", "vocab": {}, "merges": []}})",
  };
  for (const char* text : bad) EXPECT_THROW(parse_tokenizer(text), TokenizerError) << text;
  EXPECT_THROW(load_tokenizer("/nonexistent/tokenizer.json"), TokenizerError);
}

TEST(Tokenizer, ReplacedFileTakesEffect) {
  testkit::TempDir dir;
  const auto path = dir.path() / "t.json";
  auto write = [&](const json& t) {
    std::ofstream(path) << t.dump();
  };
  write(base());
  EXPECT_EQ(load_tokenizer(path)->encode("ab", true), (Ids{20}));
  EXPECT_EQ(load_tokenizer(path).get(), load_tokenizer(path).get());  // unchanged file: one parse
  json changed = base();
  changed["model"]["vocab"]["ab"] = 99;
  // Same size and, possibly, the same modification time: the change time or
  // the inode of the replacement still tells them apart.
  const auto tmp = dir.path() / "t.json.new";
  std::ofstream(tmp) << changed.dump();
  std::filesystem::rename(tmp, path);
  EXPECT_EQ(load_tokenizer(path)->encode("ab", true), (Ids{99}));
}

}  // namespace
}  // namespace glimmerdeck::ai::clip
