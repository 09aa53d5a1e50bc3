// Normalizers: Sequence, the Unicode normal forms, Lowercase, Strip and Replace.
#include "ai/clip/tokenizer_parts.h"

namespace glimmerdeck::ai::clip::detail {

// Parses a normalizer description into a tree and rewrites text by walking that tree. Each node
// reads just the settings its kind needs, and an unknown type fails at parsing, before text is
// touched. Applying is const: the text is passed from node to node and the tree stays as parsed.
Normalizer Normalizer::parse(const json& v) {
  if (!v.is_object()) fail("normalizer must be an object");
  const std::string type = text_of(member(v, "type", "normalizer"), "normalizer type");
  Normalizer n;
  if (type == "Sequence") {
    const json& list = member(v, "normalizers", "Sequence");
    if (!list.is_array()) fail("Sequence normalizers must be an array");
    // Kind is already Sequence by default, so only the children are filled in; an empty list
    // leaves text unchanged.
    for (const auto& c : list) n.children.push_back(parse(c));
  } else if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") {
    n.kind = Kind::Form;
    n.form = type == "NFC" ? NormalForm::NFC : type == "NFD" ? NormalForm::NFD : type == "NFKC" ? NormalForm::NFKC : NormalForm::NFKD;
  } else if (type == "Lowercase") {
    n.kind = Kind::Lowercase;
  } else if (type == "Strip") {
    n.kind = Kind::Strip;
    n.left = bool_or(v, "strip_left", true);
    n.right = bool_or(v, "strip_right", true);
  } else if (type == "Replace") {
    n.kind = Kind::Replace;
    n.pattern = Pattern::parse(member(v, "pattern", "Replace"));
    n.content = text_of(member(v, "content", "Replace"), "Replace content");
  } else {
    fail("unsupported normalizer: " + type);
  }
  return n;
}

std::string Normalizer::apply(std::string text) const {
  switch (kind) {
    case Kind::Sequence:
      // Order matters: each child works on the output of the one before it.
      for (const auto& c : children) text = c.apply(std::move(text));
      return text;
    case Kind::Form: return normalize_text(text, form);
    case Kind::Lowercase: return lower_text(text);
    case Kind::Strip: return trim_text(text, left, right);
    case Kind::Replace: {
      // Copies the stretches between matches and puts content in place of each match, as plain
      // text with no group references. Replacing "a" by "bb" in "xay" appends "x", "bb", "y".
      std::string out;
      std::size_t prev = 0;
      for (auto [b, e] : pattern.find_all(text)) {
        out.append(text, prev, b - prev);
        out += content;
        prev = e;
      }
      // Adds the tail after the last match, or the whole text when nothing matched.
      out.append(text, prev, std::string::npos);
      return out;
    }
  }
  return text;
}

}  // namespace glimmerdeck::ai::clip::detail
