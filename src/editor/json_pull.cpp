/*
 * Reads JSON text by moving one cursor, i_, over the input s_, with methods that each consume one
 * piece: a number, a string, a key or a whole value. A caller can decode a value, build a generic
 * tree from it, or skip it with its syntax still checked. Scalars share number(), scan_string()
 * and literal(), and the container code adds the rules for commas, colons and brackets. The fail
 * functions must not return, since the code after them relies on the condition just tested.
 * Separate helpers turn number text into floats and byte offsets into line and column.
 */
#include "editor/json_pull.h"

#include <charconv>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace glimmerdeck::editor::detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, which hex4() uses to reject the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. It doesn't test for
// surrogates, so scan_string() must pair or refuse them first.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at s[i] (a lead byte >= 0x80), or
// 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // Reading past the end gives 0, which is never a continuation byte, so a sequence cut off by the
  // end of input counts as malformed.
  auto b = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c0 = b(0);
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) return cont(1) ? 2 : 0;
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned c1 = b(1);
    if (c0 == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c0 == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned c1 = b(1);
    // The lower bound refuses overlong forms of code points below 0x10000; the next test refuses
    // those above 0x10FFFF.
    if (c0 == 0xF0 && c1 < 0x90) return 0;
    if (c0 == 0xF4 && c1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Whether an out-of-range decimal literal is too large (true) rather than
// too small (false): the sign of its decimal order of magnitude.
bool literal_overflows(std::string_view t) {
  // Meant for literals that from_chars has already found out of range. "1e400" gives 1 + 400 =
  // 401, too large; "0.001e-400" gives -400 - 2 = -402, too small.
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long int_digits = 0;
  bool seen_nonzero = false;
  while (i < t.size() && is_digit(t[i])) {
    if (t[i] != '0') seen_nonzero = true;
    // Leading zeros add nothing to the magnitude, so counting starts at the first nonzero digit.
    if (seen_nonzero) ++int_digits;
    ++i;
  }
  long long frac_zeros = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    bool nonzero = seen_nonzero;
    while (i < t.size() && is_digit(t[i])) {
      if (!nonzero) {
        if (t[i] == '0') ++frac_zeros;
        else nonzero = true;
      }
      ++i;
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    while (i < t.size() && is_digit(t[i])) {
      // Further exponent digits are consumed but ignored once exp reaches a billion, which keeps a
      // very long exponent from overflowing the integer.
      if (exp < 1'000'000'000LL) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  long long magnitude = seen_nonzero ? int_digits + exp : exp - frac_zeros;
  return magnitude > 0;
}

}  // namespace

void line_column(std::string_view text, std::size_t end, std::size_t& line, std::size_t& column) {
  if (end > text.size()) end = text.size();
  line = 1;
  column = 0;
  for (std::size_t k = 0; k < end; ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++column;  // continuation bytes belong to the character before them
    }
  }
}

// Rounds to the nearest float. Magnitudes above FLT_MAX are settled by comparison, because
// converting a double outside the float range is undefined.
float narrow_to_f32(double v) {
  if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
  // Beyond FLT_MAX plus half an ulp the nearest float is infinity.
  constexpr double kHalfway = static_cast<double>(FLT_MAX) + 0x1p103;
  double a = std::fabs(v);
  // The exact halfway value goes to infinity too, as ties to even require; anything between
  // FLT_MAX and it rounds down to FLT_MAX.
  if (a >= kHalfway) return v < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (a > static_cast<double>(FLT_MAX)) return v < 0 ? -FLT_MAX : FLT_MAX;
  return static_cast<float>(v);
}

// Parses the text straight to float, so the value is rounded once and not first to double and then
// again.
float token_to_f32(const NumberToken& tok) {
  float f = 0;
  const char* b = tok.text.data();
  const char* e = b + tok.text.size();
  auto res = std::from_chars(b, e, f);
  // from_chars reports overflow and underflow with the same code and leaves f untouched, so the
  // text itself must decide between infinity and zero. The sign is kept in both cases.
  if (res.ec == std::errc::result_out_of_range) {
    bool neg = !tok.text.empty() && tok.text[0] == '-';
    if (literal_overflows(tok.text)) {
      return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    return neg ? -0.0f : 0.0f;
  }
  return f;
}

// Checks the JSON number grammar and consumes the literal without converting it. The token's text
// is a view of the input, and each caller picks the type to parse it into.
NumberToken JsonPull::number() {
  std::size_t b = i_;
  // After this returns, s_[i_] is known to exist and to be a digit.
  auto need_digit = [&] {
    if (i_ >= s_.size()) fail_here("EOF while parsing a value");
    if (!is_digit(s_[i_])) fail_peek("invalid number");
  };
  NumberToken tok;
  tok.integer = true;
  if (i_ < s_.size() && s_[i_] == '-') ++i_;
  need_digit();
  // A leading zero must stand alone, so "0" and "0.5" pass and "01" is refused.
  if (s_[i_] == '0') {
    ++i_;
    if (i_ < s_.size() && is_digit(s_[i_])) fail_peek("invalid number");
  } else {
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && s_[i_] == '.') {
    // A fraction or exponent makes the token non-integer even if its value is whole, as in 1.0 or
    // 1e2.
    tok.integer = false;
    ++i_;
    need_digit();
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    tok.integer = false;
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    need_digit();
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  }
  tok.text = s_.substr(b, i_ - b);
  return tok;
}

// Reads exactly four hex digits, most significant first, and leaves the cursor after them. On a
// bad digit the cursor still stands on it.
unsigned JsonPull::hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ >= s_.size()) fail_here("EOF while parsing a string");
    int h = hex_value(s_[i_]);
    if (h < 0) fail_peek("invalid escape");
    v = v * 16 + static_cast<unsigned>(h);
    ++i_;
  }
  return v;
}

// Expects the opening quote at the current position. With `out` null the
// string is only checked (a lone surrogate escape is then tolerated: the
// value is thrown away).
void JsonPull::scan_string(std::string* out) {
  ++i_;  // opening quote
  while (true) {
    // Plain ASCII is gathered into a run and appended at once; quotes, backslashes, control
    // characters and non-ASCII bytes end the run.
    std::size_t run = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    // The run must be stored before the byte that ended it is handled, or the output would lose
    // its order.
    if (out && i_ > run) out->append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return;
    }
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      // The whole sequence is checked even when the string is being skipped, so bad UTF-8 fails in
      // ignored values too.
      std::size_t n = utf8_sequence(s_, i_);
      if (n == 0) fail_peek("invalid unicode code point");
      if (out) out->append(s_.data() + i_, n);
      i_ += n;
      continue;
    }
    // Escape.
    ++i_;
    if (i_ >= s_.size()) fail_here("EOF while parsing a string");
    // Steps past the escape letter at once, so hex4() starts on the first digit.
    char e = s_[i_++];
    switch (e) {
      case '"': if (out) out->push_back('"'); break;
      case '\\': if (out) out->push_back('\\'); break;
      case '/': if (out) out->push_back('/'); break;
      case 'b': if (out) out->push_back('\b'); break;
      case 'f': if (out) out->push_back('\f'); break;
      case 'n': if (out) out->push_back('\n'); break;
      case 'r': if (out) out->push_back('\r'); break;
      case 't': if (out) out->push_back('\t'); break;
      case 'u': {
        unsigned cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            std::size_t save = i_;
            i_ += 2;
            unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (out) {
              fail_here("lone leading surrogate in hex escape");
            } else {
              // The second escape was not a trailing surrogate, so the cursor goes back and the
              // main loop reads it afresh; it may begin a pair of its own.
              i_ = save;
            }
          } else if (out) {
            fail_here("lone leading surrogate in hex escape");
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF && out) {
          fail_here("invalid unicode code point");
        }
        if (out) append_utf8(*out, cp);
        break;
      }
      default:
        fail_here("invalid escape");
    }
  }
}

void JsonPull::string(std::string& out) {
  // Clearing first lets callers reuse one buffer for many strings.
  out.clear();
  scan_string(&out);
}

void JsonPull::skip_string() { scan_string(nullptr); }

// Expects the cursor on the opening quote. The returned view points into the input or into
// scratch, so it must not be used after scratch is changed.
std::string_view JsonPull::key(std::string& scratch) {
  // Fast path: a key without escapes or control characters is its own text.
  std::size_t b = i_ + 1;
  std::size_t k = b;
  while (k < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[k]);
    // Non-ASCII bytes leave the fast path as well, because they have to pass the UTF-8 check in
    // scan_string().
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++k;
  }
  if (k < s_.size() && s_[k] == '"') {
    i_ = k + 1;
    return s_.substr(b, k - b);
  }
  // The cursor has not moved yet, so the slow path starts again at the opening quote.
  string(scratch);
  return scratch;
}

// Consumes the word letter by letter and stops after the last one; whatever follows is judged by
// the next read.
void JsonPull::literal(std::string_view word) {
  for (char w : word) {
    if (i_ >= s_.size()) fail_here("EOF while parsing a value");
    if (s_[i_] != w) fail_peek("expected ident");
    ++i_;
  }
}

// Checks and discards one value of any kind, without recursion. For [1,{"a":2}] the stack grows to
// "[", then "[{", and is emptied by the two closing brackets, which ends the call.
void JsonPull::skip_value() {
  // The open containers, innermost last: '{' or '['. Kept on the heap so a
  // skipped value may nest to any depth.
  std::string open;
  while (true) {
    // A value is expected here.
    char c = peek_ws();
    if (at_end()) fail_here("EOF while parsing a value");
    // Stays true for empty containers too, since {} and [] are complete values as soon as they are
    // closed.
    bool closed_scalar = true;
    switch (c) {
      case '{':
        ++i_;
        c = peek_ws();
        if (c == '}') {
          ++i_;
          break;
        }
        if (at_end()) fail_here("EOF while parsing an object");
        if (c != '"') fail_peek("key must be a string");
        // A key and its colon are consumed together, so the top of the loop always stands before a
        // value.
        skip_string();
        if (peek_ws() != ':') {
          if (at_end()) fail_here("EOF while parsing an object");
          fail_peek("expected `:`");
        }
        ++i_;
        open.push_back('{');
        closed_scalar = false;
        break;
      case '[':
        ++i_;
        c = peek_ws();
        if (c == ']') {
          ++i_;
          break;
        }
        if (at_end()) fail_here("EOF while parsing a list");
        open.push_back('[');
        closed_scalar = false;
        break;
      case '"': skip_string(); break;
      case 'n': literal("null"); break;
      case 't': literal("true"); break;
      case 'f': literal("false"); break;
      default:
        if (c == '-' || is_digit(c)) {
          number();
        } else {
          fail_peek("expected value");
        }
    }
    if (!closed_scalar) continue;  // the container's first value comes next
    // A value ended: close containers until one wants a further value.
    while (true) {
      // With no container open, the value that just ended was the one to skip.
      if (open.empty()) return;
      c = peek_ws();
      if (open.back() == '[') {
        if (at_end()) fail_here("EOF while parsing a list");
        if (c == ']') {
          ++i_;
          open.pop_back();
          // A closed container is itself a finished value of its parent, so the parent is examined
          // next.
          continue;
        }
        if (c != ',') fail_peek("expected `,` or `]`");
        ++i_;
        // After a comma another element must follow. Otherwise the outer loop would meet the
        // bracket and report a less exact error.
        if (peek_ws() == ']') fail_peek("trailing comma");
        break;
      }
      if (at_end()) fail_here("EOF while parsing an object");
      if (c == '}') {
        ++i_;
        open.pop_back();
        continue;
      }
      if (c != ',') fail_peek("expected `,` or `}`");
      ++i_;
      c = peek_ws();
      if (c == '}') fail_peek("trailing comma");
      if (at_end()) fail_here("EOF while parsing an object");
      if (c != '"') fail_peek("key must be a string");
      skip_string();
      if (peek_ws() != ':') {
        if (at_end()) fail_here("EOF while parsing an object");
        fail_peek("expected `:`");
      }
      ++i_;
      break;
    }
  }
}

// Builds a tree from one value, calling itself for each nested value. Every container is bracketed
// by enter() and leave(), so each successful exit must keep the two paired.
nlohmann::json JsonPull::dom_value() {
  char c = peek_ws();
  if (at_end()) fail_here("EOF while parsing a value");
  switch (c) {
    case 'n': literal("null"); return nullptr;
    case 't': literal("true"); return true;
    case 'f': literal("false"); return false;
    case '"': {
      std::string s;
      // Decodes the text in full, so lone surrogates that skip_value() tolerates are errors here.
      string(s);
      return s;
    }
    case '[': {
      ++i_;
      enter();
      nlohmann::json arr = nlohmann::json::array();
      bool first = true;
      while (next_element(first)) {
        arr.push_back(dom_value());
        first = false;
      }
      // next_element() stops on the closing bracket without consuming it.
      ++i_;
      leave();
      return arr;
    }
    case '{': {
      ++i_;
      enter();
      nlohmann::json obj = nlohmann::json::object();
      c = peek_ws();
      if (c == '}') {
        ++i_;
        leave();
        return obj;
      }
      // Local to this call, so a nested object can't overwrite the key in use here.
      std::string key_text;
      while (true) {
        if (at_end()) fail_here("EOF while parsing an object");
        if (c != '"') fail_peek("key must be a string");
        string(key_text);
        if (peek_ws() != ':') {
          if (at_end()) fail_here("EOF while parsing an object");
          fail_peek("expected `:`");
        }
        ++i_;
        obj[key_text] = dom_value();  // a repeated key keeps its last value
        c = peek_ws();
        if (at_end()) fail_here("EOF while parsing an object");
        if (c == '}') {
          ++i_;
          break;
        }
        if (c != ',') fail_peek("expected `,` or `}`");
        ++i_;
        // c carries the next character into the following pass, where it is tested for the end and
        // for the key's opening quote.
        c = peek_ws();
        if (c == '}') fail_peek("trailing comma");
      }
      leave();
      return obj;
    }
    default:
      break;
  }
  if (c != '-' && !is_digit(c)) fail_peek("expected value");
  NumberToken tok = number();
  const char* b = tok.text.data();
  const char* e = b + tok.text.size();
  // Negative integers are stored as int64_t and the others as uint64_t. One that doesn't fit falls
  // through to double: 18446744073709551616 is one above the unsigned limit.
  if (tok.integer) {
    if (tok.text[0] == '-') {
      std::int64_t v = 0;
      if (std::from_chars(b, e, v).ec == std::errc()) return v;
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(b, e, v).ec == std::errc()) return v;
    }
  }
  double d = 0;
  auto res = std::from_chars(b, e, d);
  // Too large is an error, while too small becomes a zero that keeps its sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(tok.text)) fail_here("number out of range");
    return tok.text[0] == '-' ? -0.0 : 0.0;
  }
  return d;
}

// Never returns normally. It consumes a scalar before reporting, so it can quote the value, and a
// malformed scalar raises its own syntax error instead.
void JsonPull::invalid_type(std::string_view expected) {
  char c = peek_ws();
  if (at_end()) fail_here("EOF while parsing a value");
  std::string found;
  switch (c) {
    case 'n': literal("null"); found = "null"; break;
    case 't': literal("true"); found = "boolean `true`"; break;
    case 'f': literal("false"); found = "boolean `false`"; break;
    case '"': {
      std::string s;
      string(s);
      found = "string \"" + s + "\"";
      break;
    }
    // Arrays and objects are named by kind only and their contents are not read.
    case '[': fail_peek("invalid type: sequence, expected " + std::string(expected));
    case '{': fail_peek("invalid type: map, expected " + std::string(expected));
    default: {
      if (c != '-' && !is_digit(c)) fail_peek("expected value");
      NumberToken tok = number();
      found = std::string(tok.integer ? "integer `" : "floating point `") + std::string(tok.text) + "`";
    }
  }
  fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

// Closes a list whose expected elements have all been read. After two wanted elements, [1,2]
// passes, [1,2,] is a trailing comma and [1,2,3] has trailing characters.
void JsonPull::end_seq() {
  char c = peek_ws();
  if (at_end()) fail_here("EOF while parsing a list");
  if (c == ']') {
    ++i_;
    return;
  }
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

// Moves to the next element, consuming the comma before it unless first is set. On false the
// closing bracket is still unread, and the caller must step over it.
bool JsonPull::next_element(bool first) {
  char c = peek_ws();
  if (at_end()) fail_here("EOF while parsing a list");
  if (c == ']') return false;
  if (!first) {
    if (c != ',') fail_peek("expected `,` or `]`");
    ++i_;
    if (peek_ws() == ']') fail_peek("trailing comma");
  }
  return true;
}

}  // namespace glimmerdeck::editor::detail
