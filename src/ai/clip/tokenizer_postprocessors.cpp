// Post-processors: RobertaProcessing, BertProcessing, TemplateProcessing,
// ByteLevel and Sequence, for a single sequence.
#include "ai/clip/tokenizer_parts.h"

namespace glimmerdeck::ai::clip::detail {

// Places special token ids around the ids of one encoded sequence. Parsing resolves each special
// token to its ids, so applying only copies numbers. The count of added ids is computed from the
// same parsed data as the result, without building it, so a change to one kind must be made in
// both switches.
std::uint32_t PostProcessor::pair_id(const json& v, const char* what) {
  if (!v.is_array() || v.size() != 2 || !v[0].is_string()) fail(std::string(what) + " must be [token, id]");
  // Only the id is kept; the token text must be a string but is not compared with the vocabulary.
  return id_of(v[1], what);
}

PostProcessor PostProcessor::parse(const json& v) {
  if (!v.is_object()) fail("post_processor must be an object");
  const std::string type = text_of(member(v, "type", "post_processor"), "post_processor type");
  PostProcessor p;
  // Both types put one id before and one after the sequence, so they share a kind.
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    p.kind = Kind::Wrap;
    p.cls = pair_id(member(v, "cls", type.c_str()), "cls");
    p.sep = pair_id(member(v, "sep", type.c_str()), "sep");
  } else if (type == "TemplateProcessing") {
    p.kind = Kind::Template;
    const json& single = member(v, "single", "TemplateProcessing");
    const json& specials = member(v, "special_tokens", "TemplateProcessing");
    if (!single.is_array() || !specials.is_object()) fail("TemplateProcessing single/special_tokens malformed");
    for (const auto& piece : single) {
      if (!piece.is_object()) fail("template piece must be an object");
      if (auto s = piece.find("SpecialToken"); s != piece.end()) {
        const std::string name = text_of(member(*s, "id", "SpecialToken"), "SpecialToken id");
        // The template refers to special tokens by name, and their ids are listed apart under
        // special_tokens; one name may stand for several ids.
        auto tok = specials.find(name);
        if (tok == specials.end()) fail("template special token not defined: " + name);
        const json& ids = member(*tok, "ids", "special token");
        // An empty list must be refused here, because an empty entry in pieces would be taken for
        // the sequence itself.
        if (!ids.is_array() || ids.empty()) fail("special token ids must be a non-empty array: " + name);
        std::vector<std::uint32_t> list;
        for (const auto& id : ids) list.push_back(id_of(id, "special token id"));
        p.pieces.push_back(std::move(list));
      } else if (auto q = piece.find("Sequence"); q != piece.end()) {
        const std::string id = text_of(member(*q, "id", "Sequence"), "Sequence id");
        // A single template has just one sequence to place, named A; B belongs to pairs.
        if (id != "A") fail("single template names sequence " + id);
        // Adds the empty vector that marks where the sequence goes.
        p.pieces.emplace_back();
      } else {
        fail("unknown template piece");
      }
    }
  } else if (type == "ByteLevel") {
    p.kind = Kind::None;  // only offsets change; ids do not
  } else if (type == "Sequence") {
    p.kind = Kind::Sequence;
    const json& list = member(v, "processors", "Sequence");
    if (!list.is_array()) fail("Sequence processors must be an array");
    for (const auto& c : list) p.children.push_back(parse(c));
  } else {
    fail("unsupported post_processor: " + type);
  }
  return p;
}

std::size_t PostProcessor::added() const {
  switch (kind) {
    case Kind::None: return 0;
    case Kind::Wrap: return 2;
    case Kind::Template: {
      std::size_t n = 0;
      // The marker for the sequence has size 0, so only special ids count: pieces {0}, {}, {2}
      // give 2.
      for (const auto& piece : pieces) n += piece.size();
      return n;
    }
    case Kind::Sequence: {
      std::size_t n = 0;
      // Nested processors each add their own ids, so the counts sum up.
      for (const auto& c : children) n += c.added();
      return n;
    }
  }
  return 0;
}

std::vector<std::uint32_t> PostProcessor::apply(std::vector<std::uint32_t> ids) const {
  switch (kind) {
    case Kind::None: return ids;
    case Kind::Wrap: {
      std::vector<std::uint32_t> out{cls};
      out.insert(out.end(), ids.begin(), ids.end());
      out.push_back(sep);
      return out;
    }
    case Kind::Template: {
      std::vector<std::uint32_t> out;
      for (const auto& piece : pieces) {
        // With pieces {0}, {}, {2} and ids 5, 6 the result is 0, 5, 6, 2.
        if (piece.empty()) out.insert(out.end(), ids.begin(), ids.end());
        else out.insert(out.end(), piece.begin(), piece.end());
      }
      return out;
    }
    case Kind::Sequence:
      // Each child receives the output of the one before, so with two Wrap children the later one
      // ends up outermost.
      for (const auto& c : children) ids = c.apply(std::move(ids));
      return ids;
  }
  return ids;
}

}  // namespace glimmerdeck::ai::clip::detail
