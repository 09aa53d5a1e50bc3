/*
 * Converts between raw bytes and URL text, and cuts a request target's query into pairs.
 * target_query and split_query hand out views into the caller's text, which must outlive them.
 * Split first and decode each side afterwards: a "%26" decoded too early would turn into an "&"
 * and break its piece in two.
 */
#include "util/url.h"

namespace glimmerdeck::util {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_decode(std::string_view text, UrlForm form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && form == UrlForm::Form) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the letter J. Skipping both digits means the output is not
      // decoded again: "%2541" yields "%41".
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string percent_encode(std::string_view text, UrlForm form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned so that a byte above 127 still gives table indexes of 0 to 15: 0xE9 becomes
  // "%E9".
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && form == UrlForm::Form) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [k, v] : fields) {
    // Even a pair with an empty key and value has added its "=", so the body is empty only before
    // the first pair.
    if (!body.empty()) body.push_back('&');
    body += percent_encode(k, UrlForm::Form);
    body.push_back('=');
    body += percent_encode(v, UrlForm::Form);
  }
  return body;
}

std::optional<std::string_view> target_query(std::string_view target, QueryEnd end) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (end == QueryEnd::SecondQuestion) query = query.substr(0, query.find('?'));
  return query;
}

std::vector<QueryPair> split_query(std::string_view query) {
  std::vector<QueryPair> out;
  // Returns after the piece that no "&" follows: an empty query gives one empty piece, "a=1&&b"
  // gives three.
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    QueryPair p;
    p.key = piece.substr(0, eq);
    if (eq != std::string_view::npos) {
      p.value = piece.substr(eq + 1);
      p.has_value = true;
    }
    out.push_back(p);
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace glimmerdeck::util
