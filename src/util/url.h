#pragma once
// The one URL codec: percent encoding and decoding, form data, and reading
// the query of a request target. Each caller states which form it speaks,
// because the routes and protocols that use it differ on purpose (see the
// callers): "+" is a space only in form data.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glimmerdeck::util {

enum class UrlForm {
  Percent,  // only "%XX" is decoded; "+" stays "+"
  Form,     // application/x-www-form-urlencoded: "+" is also a space
};

// Every "%" followed by two hexadecimal digits (either case) becomes that
// byte; a "%" without them is kept as written. The result is raw bytes,
// which need not be UTF-8.
std::string percent_decode(std::string_view text, UrlForm form);

// Keeps the unreserved characters (letters, digits, "-", ".", "_", "~") and
// writes every other byte as "%XX" in upper case; in Form a space is "+".
std::string percent_encode(std::string_view text, UrlForm form = UrlForm::Percent);

// "k=v&k2=v2" of the pairs in order, each side encoded as Form.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Where a request target's query ends.
enum class QueryEnd {
  End,             // everything after the first "?"
  SecondQuestion,  // after the first "?" up to the next "?" (or the end)
};

// The query of a request target, undecoded; none when there is no "?".
std::optional<std::string_view> target_query(std::string_view target, QueryEnd end);

// One "&"-separated piece of a query, split at its first "=" (undecoded).
struct QueryPair {
  std::string_view key;
  std::string_view value;  // empty when the piece has no "="
  bool has_value = false;
};
// The pieces in order, empty pieces included.
std::vector<QueryPair> split_query(std::string_view query);

}  // namespace glimmerdeck::util
