/*
 * Splits a multipart body into its parts. One parser works over a source that offers size, find
 * and read, so a body in memory and one the server holds follow the same rules. It walks from
 * delimiter to delimiter in absolute byte offsets and takes the name and file name from each
 * part's headers. Where the structure breaks off, the walk ends and the parts found so far are
 * returned.
 */
#include "sync/multipart.h"

#include <algorithm>

#include "util/text.h"

namespace glimmerdeck::sync {

namespace {

std::string_view trim_view(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces point into the text passed in, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

void read_headers(std::string_view block, MultipartView& part) {
  std::string text = util::lossy_utf8(block);
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The header name is 20 characters long with its colon and matches in any case. From
    // form-data; name="photo"; filename="a.jpg" the loop below takes photo and a.jpg; "form-data"
    // matches neither prefix.
    if (line.size() < 20 || util::ascii_lower(std::string(line.substr(0, 20))) != "content-disposition:") continue;
    for (std::string_view piece : split(line.substr(20), ';')) {
      piece = trim_view(piece);
      if (piece.starts_with("name="))
        part.name = strip_quotes(piece.substr(5));
      else if (piece.starts_with("filename="))
        part.filename = strip_quotes(piece.substr(9));
    }
  }
}

// Bytes of a body in memory.
class ViewSource {
 public:
  explicit ViewSource(std::string_view body) : body_(body) {}
  std::uint64_t size() const { return body_.size(); }
  std::uint64_t find(std::string_view needle, std::uint64_t from) const {
    auto at = body_.find(needle, static_cast<std::size_t>(from));
    return at == std::string_view::npos ? kNone : at;
  }
  std::string read(std::uint64_t from, std::uint64_t n) const {
    return std::string(body_.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(n)));
  }
  static constexpr std::uint64_t kNone = ~0ull;

 private:
  std::string_view body_;
};

// Bytes of a body the server holds, searched a window at a time.
class SpooledSource {
 public:
  explicit SpooledSource(const lan::SpooledBody& body) : body_(body) {}
  std::uint64_t size() const { return body_.size(); }
  std::uint64_t find(std::string_view needle, std::uint64_t from) const {
    if (needle.empty() || needle.size() > kWindow) return kNone;
    std::string window(kWindow, '\0');
    // Testing from against the size first keeps the unsigned subtraction from wrapping.
    while (from < body_.size() && body_.size() - from >= needle.size()) {
      // With a 4-byte needle and a full window of 1048576 bytes, the search moves on by 1048573,
      // so the last 3 bytes are read again.
      std::size_t n = body_.read_at(window.data(), kWindow, from);
      std::string_view seen(window.data(), n);
      auto at = seen.find(needle);
      if (at != std::string_view::npos) return from + at;
      if (from + n >= body_.size()) break;
      // The next window overlaps this one by less than a needle, so a needle
      // across the edge is found whole.
      from += n - (needle.size() - 1);
    }
    return kNone;
  }
  std::string read(std::uint64_t from, std::uint64_t n) const {
    // Part headers are a few lines; a larger block is only read in part.
    n = std::min<std::uint64_t>(n, kWindow);
    std::string out(static_cast<std::size_t>(n), '\0');
    // Cut to what was really read, so a short read yields a shorter text and not padding zeros.
    out.resize(body_.read_at(out.data(), out.size(), from));
    return out;
  }
  static constexpr std::uint64_t kNone = ~0ull;

 private:
  static constexpr std::size_t kWindow = 1 << 20;
  const lan::SpooledBody& body_;
};

// The parts' names and content ranges, in body order.
template <class Source>
std::vector<MultipartRange> parse_ranges(const Source& body, std::string_view delimiter) {
  // Example with delimiter "--X" and body "--X\r\nA: b\r\n\r\nhi\r\n--X--": the headers start at 5
  // and end at 9, the content starts at 13, and the next delimiter is at 17. Dropping the line
  // break before it leaves offset 13, length 2. At 17 the "--" that follows ends the walk.
  std::vector<MultipartRange> parts;
  if (delimiter.empty()) return parts;
  const std::uint64_t size = body.size();
  std::uint64_t p = 0;
  while (p < size) {
    if (size - p < delimiter.size()) break;
    std::uint64_t d = body.find(delimiter, p);
    if (d == Source::kNone) break;
    std::uint64_t q = d + delimiter.size();
    if (size - q >= 2) {
      std::string two = body.read(q, 2);
      if (two == "--") break;
      if (two == "\r\n") q += 2;
    }
    if (size - q < 4) break;
    std::uint64_t hend = body.find("\r\n\r\n", q);
    if (hend == Source::kNone) break;
    std::uint64_t content = hend + 4;
    std::uint64_t e = body.find(delimiter, content);
    // Without a further delimiter the last part runs to the end of the body.
    if (e == Source::kNone) e = size;
    std::uint64_t content_end = e;
    // The line break before a delimiter belongs to the delimiter. The length test keeps an empty
    // part from giving up the end of its headers.
    if (content_end >= content + 2 && body.read(content_end - 2, 2) == "\r\n") content_end -= 2;
    MultipartView headers;
    read_headers(body.read(q, hend - q), headers);
    parts.push_back({std::move(headers.name), std::move(headers.filename), content, content_end - content});
    // Stays on the delimiter just found, which then opens the next part.
    p = e;
  }
  return parts;
}

}  // namespace

std::vector<MultipartView> parse_multipart(std::string_view body, std::string_view delimiter) {
  std::vector<MultipartView> out;
  for (auto& r : parse_ranges(ViewSource(body), delimiter))
    out.push_back({std::move(r.name), std::move(r.filename),
                   body.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length))});
  return out;
}

// Returns offsets and lengths, so a large content is searched window by window and not gathered in
// memory.
std::vector<MultipartRange> parse_multipart(const lan::SpooledBody& body, std::string_view delimiter) {
  return parse_ranges(SpooledSource(body), delimiter);
}

// For multipart/form-data; boundary="abc" this gives abc. In the body the delimiter carries a
// leading "--", which is not added here.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
  for (std::string_view piece : split(content_type, ';')) {
    piece = trim_view(piece);
    if (piece.size() >= 9 && piece.starts_with("boundary=")) return strip_quotes(piece.substr(9));
  }
  return std::nullopt;
}

}  // namespace glimmerdeck::sync
