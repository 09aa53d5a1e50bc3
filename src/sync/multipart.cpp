#include "sync/multipart.h"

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

}  // namespace

std::vector<MultipartView> parse_multipart(std::string_view body, std::string_view delimiter) {
  std::vector<MultipartView> parts;
  if (delimiter.empty()) return parts;
  std::size_t p = 0;
  while (p < body.size()) {
    if (body.size() - p < delimiter.size()) break;
    std::size_t d = body.find(delimiter, p);
    if (d == std::string_view::npos) break;
    std::size_t q = d + delimiter.size();
    if (body.size() - q >= 2) {
      if (body.substr(q, 2) == "--") break;
      if (body.substr(q, 2) == "\r\n") q += 2;
    }
    if (body.size() - q < 4) break;
    std::size_t hend = body.find("\r\n\r\n", q);
    if (hend == std::string_view::npos) break;
    std::size_t content = hend + 4;
    std::size_t e = body.find(delimiter, content);
    if (e == std::string_view::npos) e = body.size();
    std::size_t content_end = e;
    if (content_end >= content + 2 && body.substr(content_end - 2, 2) == "\r\n") content_end -= 2;
    MultipartView part;
    read_headers(body.substr(q, hend - q), part);
    part.data = body.substr(content, content_end - content);
    parts.push_back(std::move(part));
    p = e;
  }
  return parts;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  for (std::string_view piece : split(content_type, ';')) {
    piece = trim_view(piece);
    if (piece.size() >= 9 && piece.starts_with("boundary=")) return strip_quotes(piece.substr(9));
  }
  return std::nullopt;
}

}  // namespace glimmerdeck::sync
