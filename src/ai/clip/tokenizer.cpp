// The tokenizer reader's frame: the JSON readers its parts share, patterns,
// the pipeline that walks the parts in the format's order, and the file cache.
#include "ai/clip/tokenizer.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "ai/clip/tokenizer_parts.h"
#include "file_safety/input_file.h"

namespace glimmerdeck::ai::clip {
namespace detail {

void fail(const std::string& text) { throw TokenizerError(text); }

// The returned reference points into obj and lives only as long as it does. A key whose value is
// null counts as present; the type check is left to the caller.
const json& member(const json& obj, const char* key, const char* where) {
  auto it = obj.find(key);
  if (it == obj.end()) fail(std::string(where) + ": missing \"" + key + "\"");
  return *it;
}

std::string text_of(const json& v, const char* what) {
  if (!v.is_string()) fail(std::string(what) + " must be a string");
  return v.get<std::string>();
}

// Absent and null both give the fallback, but a value of any other type is an error, so "true" in
// quotes is refused and not read as the default.
bool bool_or(const json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) fail(std::string(key) + " must be a boolean");
  return it->get<bool>();
}

std::uint32_t id_of(const json& v, const char* what) {
  // The sign is checked before the unsigned read below, which would turn -1 into a huge number.
  // Fractions such as 3.0 are refused too.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    fail(std::string(what) + " must be a non-negative integer");
  const auto n = v.get<std::uint64_t>();
  // Checked before narrowing: 4294967295 still passes, while 4294967296 would otherwise become id
  // 0.
  if (n > 0xFFFFFFFFull) fail(std::string(what) + " is out of range");
  return static_cast<std::uint32_t>(n);
}

std::size_t size_of(const json& v, const char* what) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    fail(std::string(what) + " must be a non-negative integer");
  // Larger values are clamped to 1073741824 and not refused, so an enormous max_length simply
  // means "practically no limit", and the sums made from it in encode cannot overflow.
  return static_cast<std::size_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 1u << 30));
}

Pattern Pattern::parse(const json& v) {
  if (!v.is_object()) fail("pattern must be an object");
  Pattern p;
  // String wins when both keys are present; Regex is then not looked at.
  if (auto it = v.find("String"); it != v.end()) {
    p.literal = text_of(*it, "pattern String");
  } else if (auto re = v.find("Regex"); re != v.end()) {
    try {
      p.regex = std::make_shared<TokenizerRegex>(text_of(*re, "pattern Regex"));
    } catch (const TokenizerError&) {
      // Passed on unchanged; other runtime errors from the regex become TokenizerError below, so
      // callers meet one type for a bad pattern.
      throw;
    } catch (const std::runtime_error& e) {
      fail(e.what());
    }
  } else {
    fail("pattern needs String or Regex");
  }
  return p;
}

// Matches are half-open byte ranges, left to right and without overlap for a literal: "aa" in
// "aaaaa" gives (0,2) and (2,4).
std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
  if (regex) return regex->find_all(text);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // An empty literal would match at the same position again and again, and the loop below would
  // never end.
  if (literal.empty()) return out;
  for (std::size_t pos = text.find(literal); pos != std::string_view::npos; pos = text.find(literal, pos + literal.size()))
    out.emplace_back(pos, pos + literal.size());
  return out;
}

namespace {

class JsonTokenizer final : public Tokenizer {
 public:
  explicit JsonTokenizer(const json& root) {
    if (!root.is_object()) fail("top level must be an object");
    if (auto a = root.find("added_tokens"); a != root.end() && !a->is_null()) {
      if (!a->is_array()) fail("added_tokens must be an array");
      for (const auto& t : *a) {
        if (!t.is_object()) fail("added token must be an object");
        AddedToken tok;
        tok.id = id_of(member(t, "id", "added token"), "added token id");
        tok.content = text_of(member(t, "content", "added token"), "added token content");
        tok.single_word = bool_or(t, "single_word", false);
        tok.lstrip = bool_or(t, "lstrip", false);
        tok.rstrip = bool_or(t, "rstrip", false);
        // Without an explicit "normalized", a special token is matched in the raw text and an
        // ordinary one in the normalised text.
        tok.normalized = bool_or(t, "normalized", !bool_or(t, "special", false));
        added_.push_back(std::move(tok));
      }
    }
    if (auto n = root.find("normalizer"); n != root.end() && !n->is_null()) normalizer_ = Normalizer::parse(*n);
    // A normalised token is looked for in the normalised text, so its own
    // content is normalised the same way first.
    for (auto& t : added_) {
      // Runs only after added_ is complete, because the two lists filled here point at its
      // elements and a later push_back could move them.
      t.pattern = t.normalized && normalizer_ ? normalizer_->apply(t.content) : t.content;
      (t.normalized ? normalized_tokens_ : raw_tokens_).push_back(&t);
    }
    if (auto p = root.find("pre_tokenizer"); p != root.end() && !p->is_null()) pre_ = PreTokenizer::parse(*p);
    // The model is the one required part; the others may be absent or null, and encode then skips
    // their step.
    model_ = Bpe::parse(member(root, "model", "tokenizer"));
    if (auto p = root.find("post_processor"); p != root.end() && !p->is_null()) post_ = PostProcessor::parse(*p);
    if (auto t = root.find("truncation"); t != root.end() && !t->is_null()) {
      if (!t->is_object()) fail("truncation must be an object");
      Truncation tr;
      tr.max_length = size_of(member(*t, "max_length", "truncation"), "truncation max_length");
      if (auto d = t->find("direction"); d != t->end() && !d->is_null()) {
        const std::string dir = text_of(*d, "truncation direction");
        if (dir != "Left" && dir != "Right") fail("unsupported truncation direction: " + dir);
        tr.left = dir == "Left";
      }
      truncation_ = tr;
    }
    if (auto p = root.find("padding"); p != root.end() && !p->is_null()) {
      if (!p->is_object()) fail("padding must be an object");
      Padding pad;
      const json& strategy = member(*p, "strategy", "padding");
      // BatchLongest leaves fixed empty. As encode sees a single text, the longest length is then
      // that text's own.
      if (strategy.is_object() && strategy.contains("Fixed")) pad.fixed = size_of(strategy["Fixed"], "padding Fixed");
      else if (!(strategy.is_string() && strategy.get<std::string>() == "BatchLongest"))
        fail("unsupported padding strategy");
      if (auto d = p->find("direction"); d != p->end() && !d->is_null()) {
        const std::string dir = text_of(*d, "padding direction");
        if (dir != "Left" && dir != "Right") fail("unsupported padding direction: " + dir);
        pad.left = dir == "Left";
      }
      if (auto m = p->find("pad_to_multiple_of"); m != p->end() && !m->is_null())
        pad.multiple_of = size_of(*m, "pad_to_multiple_of");
      if (auto id = p->find("pad_id"); id != p->end() && !id->is_null()) pad.pad_id = id_of(*id, "pad_id");
      padding_ = pad;
    }
  }

  // Raw added tokens are cut out first so the normaliser cannot alter them, then normalised ones
  // are sought in what remains. Pieces that are tokens keep their id; the rest go through the
  // pre-tokeniser and the model. Truncation, special tokens and padding follow in that order, each
  // relying on the length the previous one left.
  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens) const override {
    std::vector<Piece> pieces = split_added({{std::string(text), std::nullopt}}, raw_tokens_);
    for (auto& p : pieces)
      if (!p.token && normalizer_) p.text = normalizer_->apply(std::move(p.text));
    pieces = split_added(std::move(pieces), normalized_tokens_);
    std::vector<std::uint32_t> ids;
    for (auto& p : pieces) {
      if (p.token) {
        ids.push_back(*p.token);
        continue;
      }
      // Without a pre-tokeniser the whole piece goes to the model as one word.
      std::vector<std::string> words{std::move(p.text)};
      if (pre_) words = pre_->apply(std::move(words));
      for (const auto& w : words) model_.encode_word(w, ids);
    }
    if (truncation_) {
      std::size_t max = truncation_->max_length;
      // Room for the special tokens is kept back here, since they are added after the cut: with
      // max_length 77 and 2 special tokens, 75 text ids remain and the result is 77 again.
      const std::size_t added = add_special_tokens && post_ ? post_->added() : 0;
      if (added > 0) {
        // The subtraction below is unsigned and would wrap to a huge limit.
        if (max < added)
          fail("truncation max_length " + std::to_string(max) + " is shorter than the " + std::to_string(added) +
               " special tokens");
        max -= added;
      }
      if (ids.size() > max) {
        // Left drops ids from the front: 1 2 3 4 5 with a limit of 3 keeps 3 4 5, where the other
        // direction keeps 1 2 3.
        if (truncation_->left) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max));
        else ids.resize(max);
      }
    }
    if (add_special_tokens && post_) ids = post_->apply(std::move(ids));
    if (padding_) {
      std::size_t target = padding_->fixed.value_or(ids.size());
      // Padding never shortens: ids longer than the fixed length stay whole, and the unsigned
      // difference below cannot wrap.
      target = std::max(target, ids.size());
      // Rounds up to the next multiple: 10 ids with a multiple of 8 give 10 + (8 - 2) = 16. A
      // multiple of 0 means no rounding and must not reach the division.
      if (padding_->multiple_of > 0 && target % padding_->multiple_of != 0)
        target += padding_->multiple_of - target % padding_->multiple_of;
      // Stops a length from the file, which may be as large as 1073741824, before the insert
      // allocates it.
      if (target > (1u << 20)) fail("padding length too large");
      const std::size_t n = target - ids.size();
      if (padding_->left) ids.insert(ids.begin(), n, padding_->pad_id);
      else ids.insert(ids.end(), n, padding_->pad_id);
    }
    return ids;
  }

 private:
  std::vector<AddedToken> added_;
  // Pointers into added_, which must therefore not change after construction; a copied tokenizer
  // would still point into the original's vector.
  std::vector<const AddedToken*> raw_tokens_, normalized_tokens_;
  std::optional<Normalizer> normalizer_;
  std::optional<PreTokenizer> pre_;
  Bpe model_;
  std::optional<PostProcessor> post_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

// Identifies one state of a file; a difference in any field makes load_tokenizer read it again.
// The inode and ctime also catch a file swapped in with the same size and mtime.
struct CacheKey {
  std::uintmax_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  std::uint64_t ino = 0;
  bool operator==(const CacheKey&) const = default;
};

}  // namespace
}  // namespace detail

std::shared_ptr<const Tokenizer> parse_tokenizer(std::string_view json_text) {
  // Parsing with exceptions off gives a discarded value on bad syntax. The document dies on
  // return, so the tokenizer must not keep references into it.
  detail::json root = detail::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (root.is_discarded()) detail::fail("invalid JSON");
  try {
    return std::make_shared<detail::JsonTokenizer>(root);
  } catch (const TokenizerError&) {
    throw;
  } catch (const std::exception& e) {
    // A JSON value of an unexpected type inside a component.
    detail::fail(e.what());
  }
}

// Cached per path as spelled, for the life of the process. Failures are not cached, so the next
// call tries again. A caller's tokenizer stays valid after its entry is replaced, as ownership is
// shared.
std::shared_ptr<const Tokenizer> load_tokenizer(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::pair<detail::CacheKey, std::shared_ptr<const Tokenizer>>> cache;
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) detail::fail("cannot read " + file.string());
  // Taken before the read: if the file changes in between, the entry carries the older key and the
  // next call reloads.
  const detail::CacheKey key{static_cast<std::uintmax_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec, static_cast<std::uint64_t>(st.st_ino)};
  {
    // Held only for the lookup, so a slow parse does not block other callers. Two threads may thus
    // parse the same file at once; the later one's entry stays.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(file); it != cache.end() && it->second.first == key) return it->second.second;
  }
  std::string text;
  try {
    text = file_safety::open_input(file, "the tokenizer", file_safety::kSideFileCap).read_all();
  } catch (const file_safety::InputOpenError&) {
    detail::fail("cannot read " + file.string());
  }
  auto tok = parse_tokenizer(text);
  std::lock_guard lock(mutex);
  cache[file] = {key, tok};
  return tok;
}

}  // namespace glimmerdeck::ai::clip
