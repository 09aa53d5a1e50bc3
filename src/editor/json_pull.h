#pragma once
// A small pull reader over one JSON text, for the edit parameter record. It
// keeps what a generic DOM parser throws away: the spelling of each number
// (an integer key refuses "90.0"), the 1-based line and column where reading
// stopped, and a nesting limit for the values it reads, while the values it
// skips are walked iteratively at any depth. Internal to src/editor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace glimmerdeck::editor::detail {

// A read failure: the message and the exclusive end offset of the text
// consumed (or peeked) when reading stopped.
struct PullError {
  std::string message;
  std::size_t end = 0;
};

// A number token as written.
struct NumberToken {
  std::string_view text;
  bool integer = false;  // no fraction, no exponent
};

class JsonPull {
 public:
  // Containers deeper than this fail with "recursion limit exceeded"; the
  // first container read counts as level 1.
  static constexpr int kMaxDepth = 127;

  explicit JsonPull(std::string_view text) : s_(text) {}

  std::string_view text() const { return s_; }
  std::size_t offset() const { return i_; }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }
  // Skips whitespace and returns the next character, or '\0' at the end
  // (at_end() tells the two apart).
  char peek_ws() {
    skip_ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  bool at_end() const { return i_ >= s_.size(); }
  void bump() { ++i_; }

  // Failures. fail_here: at the character consumed last; fail_peek: at the
  // next (unconsumed) character.
  [[noreturn]] void fail_here(std::string message) const { throw PullError{std::move(message), i_}; }
  [[noreturn]] void fail_peek(std::string message) const {
    throw PullError{std::move(message), i_ < s_.size() ? i_ + 1 : i_};
  }
  [[noreturn]] void fail_at(std::string message, std::size_t end) const { throw PullError{std::move(message), end}; }

  // Nesting of the containers read (not skipped).
  void enter() {
    if (++depth_ > kMaxDepth) fail_here("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // Scalars; each expects the current character to start the token.
  NumberToken number();
  // Decodes a string into `out` (cleared first).
  void string(std::string& out);
  // A key: a view of the source when it holds no escapes, else of `scratch`.
  std::string_view key(std::string& scratch);
  // "null", "true", "false" (the literal without its first character checked).
  void literal(std::string_view word);

  // Skips one well-formed value of any depth without recursion.
  void skip_value();
  // Reads one value of any kind into a DOM value (objects keep the last of a
  // repeated key), counting its containers against the nesting limit.
  nlohmann::json dom_value();

  // "invalid type: {found}, expected {expected}" for the value at the
  // current position; consumes scalars first so the position is after them.
  [[noreturn]] void invalid_type(std::string_view expected);

  // After a positional form read all it holds: "]" or the trailing errors.
  void end_seq();

  // Moves past "," between elements of a sequence. Returns false at "]"
  // (not consumed). `first`: no separator expected yet.
  bool next_element(bool first);

 private:
  void skip_string();
  void scan_string(std::string* out);
  unsigned hex4();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

// 1-based line and column (in characters) of the text before `end`.
void line_column(std::string_view text, std::size_t end, std::size_t& line, std::size_t& column);

// A number token as the nearest 32-bit float; literals beyond the float range
// become an infinity of their sign, below it a zero of their sign.
float token_to_f32(const NumberToken& tok);
// A double narrowed to float the same way.
float narrow_to_f32(double v);

}  // namespace glimmerdeck::editor::detail
