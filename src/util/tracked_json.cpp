/*
 * Builds a JSON document from parser events, so that details a finished document no longer shows
 * can be recorded on the way. Each event puts its value into the innermost open container, kept on
 * a stack together with the pointer segments leading to it. A handler that returns false stops the
 * parse, and its message ends up in the thrown JsonSyntaxError. The pointer helpers share one
 * escaping scheme, so recorded pointers can be rebased and decoded later.
 */
#include "util/tracked_json.h"

#include <fmt/format.h>

namespace glimmerdeck::util {

namespace {

using nlohmann::json;

// Builds the document like the library's own DOM parser, and notes the
// pointer of every repeated key on the way.
class TrackingSax {
 public:
  explicit TrackingSax(std::size_t max_depth) : max_depth_(max_depth) {}
  json root;
  std::vector<std::string> duplicates;
  std::map<std::string, std::string> top_floats;
  std::string error;

  bool null() { return place(json(nullptr)); }
  bool boolean(bool v) { return place(json(v)); }
  bool number_integer(json::number_integer_t v) { return place(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return place(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    // A stack of one frame means the number sits directly in the root container.
    if (stack_.size() == 1 && stack_[0].node->is_object()) top_floats[stack_[0].pending_key] = text;
    return place(json(v));
  }
  bool string(json::string_t& v) { return place(json(std::move(v))); }
  bool binary(json::binary_t& v) { return place(json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    Frame& f = stack_.back();
    // The earlier value is already stored when its key comes again, so contains finds it. Each
    // repetition adds an entry: three equal keys give two. The key must be used here before it is
    // moved below.
    if (f.node->contains(k)) duplicates.push_back(path() + "/" + pointer_segment(k));
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  struct Frame {
    // Stays valid while the frame is open: new values go only into the innermost container, so the
    // parent does not grow and move this one.
    json* node;
    std::string segment;  // where this container sits in its parent
    std::string pending_key;
  };
  std::vector<Frame> stack_;
  std::size_t max_depth_;

  std::string path() const {
    std::string p;
    // Frame 0 is the root, whose pointer is empty. Segments are stored escaped and can be joined
    // as they are.
    for (std::size_t i = 1; i < stack_.size(); ++i) p += "/" + stack_[i].segment;
    return p;
  }

  // Stores a finished or new value at the current position.
  json* put(json&& v, std::string* segment) {
    if (stack_.empty()) {
      root = std::move(v);
      if (segment) segment->clear();
      return &root;
    }
    Frame& f = stack_.back();
    if (f.node->is_object()) {
      if (segment) *segment = pointer_segment(f.pending_key);
      // A repeated key reuses its slot, so the last value wins.
      json& slot = (*f.node)[f.pending_key];
      slot = std::move(v);
      return &slot;
    }
    // The size before the push is the new element's index.
    if (segment) *segment = std::to_string(f.node->size());
    f.node->push_back(std::move(v));
    return &f.node->back();
  }

  bool place(json&& v) {
    put(std::move(v), nullptr);
    return true;
  }

  bool open(json&& container) {
    // With max_depth 2, [[1]] is accepted and [[[1]]] is refused at its third bracket.
    if (stack_.size() >= max_depth_) {
      error = fmt::format("nesting deeper than {} levels", max_depth_);
      return false;
    }
    std::string segment;
    json* node = put(std::move(container), &segment);
    stack_.push_back(Frame{node, std::move(segment), {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }
};

}  // namespace

std::string pointer_segment(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string pointer_last_key(std::string_view pointer) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
  std::string_view seg = pointer.substr(pointer.rfind('/') + 1);
  std::string out;
  out.reserve(seg.size());
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '~' && i + 1 < seg.size()) {
      // Decoding in one pass keeps an escaped tilde from being read twice: "~01" becomes "~1", not
      // "/".
      out += seg[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += seg[i];
    }
  }
  return out;
}

ParsedJson parse_json_tracking(std::string_view text, std::size_t max_depth) {
  TrackingSax sax(max_depth);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const json::exception& e) {
    throw JsonSyntaxError(e.what());
  }
  if (!ok) throw JsonSyntaxError(sax.error.empty() ? std::string("malformed JSON") : sax.error);
  return ParsedJson{std::move(sax.root), std::move(sax.duplicates), std::move(sax.top_floats)};
}

std::vector<std::string> rebase_pointers(const std::vector<std::string>& all, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& p : all) {
    // The slash test makes the match end at a segment: "/args" turns "/args/x" into "/x", but
    // skips "/argsx/y" and "/args" itself.
    if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 && p[prefix.size()] == '/')
      out.push_back(p.substr(prefix.size()));
  }
  return out;
}

}  // namespace glimmerdeck::util
