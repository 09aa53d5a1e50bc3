// Our tokenizer reader against ids recorded once from an independent reader
// of the same file format (tests/fixtures/ai/tokenizer_oracle: the files, the
// cases and the script that recorded them). Cases that reader cannot judge
// (truncation, padding, continuing_subword_prefix, fuse_unk, the merged and
// contiguous Split behaviours) are in tokenizer_test.cpp.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/clip/tokenizer.h"

namespace glimmerdeck::ai::clip {
namespace {

TEST(TokenizerOracle, RecordedIdsMatch) {
  const auto dir = std::filesystem::path(GD_SOURCE_DIR) / "tests/fixtures/ai/tokenizer_oracle";
  std::ifstream in(dir / "expected.json");
  ASSERT_TRUE(in) << "missing expected.json";
  const auto cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto name = c.at("tokenizer").get<std::string>();
    const auto text = c.at("text").get<std::string>();
    const bool special = c.at("add_special_tokens").get<bool>();
    const auto want = c.at("ids").get<std::vector<std::uint32_t>>();
    try {
      const auto tok = load_tokenizer(dir / "tokenizers" / name);
      EXPECT_EQ(tok->encode(text, special), want) << name << " \"" << text << "\" special=" << special;
    } catch (const TokenizerError& e) {
      ADD_FAILURE() << name << " \"" << text << "\": " << e.what();
    }
  }
}

}  // namespace
}  // namespace glimmerdeck::ai::clip
