#pragma once
// Compact JSON text written straight into a string, for replies of many
// records where building a JSON tree first would cost more than the query.
// The bytes are those dump_json gives for the same tree: the same number
// forms, the same escapes, invalid UTF-8 replaced by U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glimmerdeck::util {

// Appends `v` as a JSON string, with the bytes dump_json gives for it.
void append_json_string(std::string& out, std::string_view v);
// Appends `v` as a JSON number.
void append_json_integer(std::string& out, std::int64_t v);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // An object key. Keys are the program's own field names: plain ASCII
  // that needs no escaping.
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void string(std::string_view v);

  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  void value(bool v) { boolean(v); }
  void value(std::int32_t v) { integer(v); }
  void value(std::int64_t v) { integer(v); }
  void value(const std::string& v) { string(v); }
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }

  void open(char c);
  void close(char c);
  // The separator before an array element or an object key.
  void next();

  std::string& out_;
  // One bit per open level: set once the level has its first element.
  std::uint64_t filled_ = 0;
  int depth_ = 0;
  bool after_key_ = false;
};

}  // namespace glimmerdeck::util
