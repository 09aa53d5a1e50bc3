// The BPE model: vocabulary, ranked merges, unknown token, byte fallback,
// subword prefix and end-of-word suffix.
#include "ai/clip/tokenizer_parts.h"

#include <cstdio>

namespace glimmerdeck::ai::clip::detail {

// Turns words into ids by byte-pair merging. Parsing reads the vocabulary before the merges,
// because each merge is checked against it and stored as a pair of ids with its rank and result.
// Encoding a word first maps each character to a symbol id, then joins neighbouring ids by rank,
// so it compares no strings while merging. The tables do not change after parsing.
Bpe Bpe::parse(const json& v) {
  if (!v.is_object()) fail("model must be an object");
  if (auto t = v.find("type"); t != v.end() && !t->is_null()) {
    const std::string type = text_of(*t, "model type");
    if (type != "BPE") fail("unsupported model: " + type);
  }
  Bpe m;
  const json& vocab = member(v, "vocab", "BPE");
  if (!vocab.is_object()) fail("BPE vocab must be an object");
  for (auto it = vocab.begin(); it != vocab.end(); ++it) m.vocab[it.key()] = id_of(it.value(), "vocab id");
  // A dropout of exactly 0 means that no merge is skipped, so it is accepted like an absent one.
  if (auto d = v.find("dropout"); d != v.end() && !d->is_null()) {
    if (!d->is_number() || d->get<double>() != 0.0) fail("BPE dropout is not supported");
  }
  if (auto u = v.find("unk_token"); u != v.end() && !u->is_null()) m.unk_token = text_of(*u, "unk_token");
  if (auto p = v.find("continuing_subword_prefix"); p != v.end() && !p->is_null())
    m.prefix = text_of(*p, "continuing_subword_prefix");
  if (auto s = v.find("end_of_word_suffix"); s != v.end() && !s->is_null()) m.suffix = text_of(*s, "end_of_word_suffix");
  m.fuse_unk = bool_or(v, "fuse_unk", false);
  m.byte_fallback = bool_or(v, "byte_fallback", false);
  m.ignore_merges = bool_or(v, "ignore_merges", false);

  const json& merges = member(v, "merges", "BPE");
  if (!merges.is_array()) fail("BPE merges must be an array");
  std::uint32_t rank = 0;
  for (const auto& entry : merges) {
    std::string a, b;
    if (entry.is_string()) {
      const std::string s = entry.get<std::string>();
      const auto space = s.find(' ');
      if (space == std::string::npos || s.find(' ', space + 1) != std::string::npos)
        fail("merge '" + s + "' is not two tokens separated by one space");
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      a = entry[0].get<std::string>();
      b = entry[1].get<std::string>();
    } else {
      fail("merge entries must be strings or pairs of strings");
    }
    const auto ia = m.vocab.find(a), ib = m.vocab.find(b);
    if (ia == m.vocab.end() || ib == m.vocab.end()) fail("merge token out of vocabulary: " + a + " " + b);
    std::string merged = a;
    // The right token's prefix marks it as a continuation and must not end up inside the result:
    // with prefix "##", "un" and "##do" give "undo".
    merged += (!m.prefix.empty() && b.starts_with(m.prefix)) ? b.substr(m.prefix.size()) : b;
    const auto im = m.vocab.find(merged);
    if (im == m.vocab.end()) fail("merge result out of vocabulary: " + merged);
    // For a duplicated pair the first entry stays, which is the one with the better rank; rank
    // still counts the repeated line.
    m.merges.try_emplace({ia->second, ib->second}, rank, im->second);
    ++rank;
  }
  // This check is what lets encode_word call vocab.at for the unknown token without it throwing.
  if (m.unk_token && !m.vocab.contains(*m.unk_token)) fail("unk_token out of vocabulary: " + *m.unk_token);
  return m;
}

void Bpe::encode_word(const std::string& word, std::vector<std::uint32_t>& out) const {
  if (word.empty()) return;
  // The word is looked up as it stands, without the suffix. If it is not in the vocabulary, the
  // normal merging below still runs.
  if (ignore_merges) {
    if (auto it = vocab.find(word); it != vocab.end()) {
      out.push_back(it->second);
      return;
    }
  }
  std::vector<std::uint32_t> symbols;
  bool last_unk = false;
  std::size_t pos = 0;
  bool first = true;
  while (pos < word.size()) {
    const std::size_t start = pos;
    next_code_point(word, pos);
    std::string s = word.substr(start, pos - start);
    // The byte fallback needs the bytes of the character alone, without prefix or suffix.
    const std::string raw = s;
    if (!first && !prefix.empty()) s = prefix + s;
    // The last character carries the suffix: with "</w>", "cat" starts as "c", "a", "t</w>". A
    // word of one character is both first and last, so it gets the suffix but no prefix.
    if (pos >= word.size() && !suffix.empty()) s += suffix;
    first = false;
    if (auto it = vocab.find(s); it != vocab.end()) {
      symbols.push_back(it->second);
      last_unk = false;
      continue;
    }
    if (byte_fallback) {
      std::vector<std::uint32_t> bytes;
      // One id per byte, so "é" looks up "<0xC3>" and "<0xA9>". It is all or nothing: if one byte
      // has no entry, the character goes on to the unknown token.
      for (unsigned char c : raw) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", c);
        auto bt = vocab.find(name);
        if (bt == vocab.end()) {
          bytes.clear();
          break;
        }
        bytes.push_back(bt->second);
      }
      if (!bytes.empty()) {
        symbols.insert(symbols.end(), bytes.begin(), bytes.end());
        last_unk = false;
        continue;
      }
    }
    if (!unk_token) continue;  // no unknown token: the character is dropped
    // A run of unknown characters gives one id; a known symbol or a byte fallback in between
    // starts a new run.
    if (fuse_unk && last_unk) continue;
    symbols.push_back(vocab.at(*unk_token));
    last_unk = true;
  }
  // Merge the best-ranked adjacent pair, leftmost first, until none is left.
  while (symbols.size() > 1) {
    // The size serves as "none found", since no pair can start there.
    std::size_t best = symbols.size();
    std::uint32_t best_rank = 0, best_id = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      auto it = merges.find({symbols[i], symbols[i + 1]});
      if (it == merges.end()) continue;
      // Lower ranks win, and the strict comparison keeps the leftmost of equal ones. For a, b, c
      // with (a, b) at rank 5 and (b, c) at rank 2, b and c join first.
      if (best == symbols.size() || it->second.first < best_rank) {
        best = i;
        best_rank = it->second.first;
        best_id = it->second.second;
      }
    }
    if (best == symbols.size()) break;
    // The result replaces the left symbol and the right one is erased, so the list shrinks by one
    // each round and the loop ends.
    symbols[best] = best_id;
    symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  out.insert(out.end(), symbols.begin(), symbols.end());
}

}  // namespace glimmerdeck::ai::clip::detail
