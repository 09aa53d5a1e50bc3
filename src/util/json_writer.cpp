#include "util/json_writer.h"

#include <charconv>

#include "util/json.h"

namespace glimmerdeck::util {

void JsonWriter::next() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  if (filled_ & bit) out_ += ',';
  filled_ |= bit;
}

void JsonWriter::open(char c) {
  next();
  out_ += c;
  ++depth_;
  filled_ &= ~(std::uint64_t{1} << (depth_ - 1));
}

void JsonWriter::close(char c) {
  --depth_;
  out_ += c;
}

void JsonWriter::key(std::string_view name) {
  next();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  after_key_ = true;
}

void JsonWriter::null() {
  next();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  next();
  out_ += v ? "true" : "false";
}

void JsonWriter::integer(std::int64_t v) {
  next();
  append_json_integer(out_, v);
}

void JsonWriter::string(std::string_view v) {
  next();
  append_json_string(out_, v);
}

void append_json_integer(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_json_string(std::string& out, std::string_view v) {
  // Printable ASCII other than the quote and the backslash is written as it
  // stands; anything else (escapes, multi-byte or invalid UTF-8) goes
  // through the library's own serializer, so the bytes stay those of
  // dump_json.
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      out += dump_json(Json(std::string(v)));
      return;
    }
  }
  out += '"';
  out += v;
  out += '"';
}

}  // namespace glimmerdeck::util
