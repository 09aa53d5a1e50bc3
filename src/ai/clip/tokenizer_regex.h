#pragma once
// A compiled regular expression of the tokenizer format (Oniguruma, Ruby
// syntax, UTF-8). Oniguruma's header clashes with <regex.h>, so it is only
// included by tokenizer_regex.cpp.
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerdeck::ai::clip {

class TokenizerRegex {
 public:
  // Throws std::runtime_error "invalid regex '{pattern}': {reason}".
  explicit TokenizerRegex(std::string_view pattern);
  ~TokenizerRegex();
  TokenizerRegex(const TokenizerRegex&) = delete;
  TokenizerRegex& operator=(const TokenizerRegex&) = delete;

  // Every non-overlapping match, left to right, as byte [start, end) pairs.
  // An empty match advances by one code point. Safe from several threads.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerdeck::ai::clip
