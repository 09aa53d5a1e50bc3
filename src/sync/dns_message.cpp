/*
 * Translates between DNS packets and Message values, in both directions. Encoding writes the
 * header counts and then each section through one Writer, whose growing buffer also supplies the
 * offsets for name compression. Decoding walks the packet with one shared position; reads are
 * checked against the end, and a failed one makes the whole result nullopt. The two sides differ
 * on bad input: encoding throws, decoding returns.
 */
#include "sync/dns_message.h"

#include <map>

#include "core/error.h"

namespace glimmerdeck::sync::dns {

namespace {

// Network byte order, high byte first: 0x1234 goes out as 12 34.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

std::vector<std::string> labels_of(std::string_view name) {
  std::vector<std::string> out;
  while (!name.empty()) {
    auto dot = name.find('.');
    std::string_view l = name.substr(0, dot);
    if (l.empty()) throw AppError::invalid("dns: empty label");
    // The top two bits of a length byte mark a pointer, which leaves six for the length.
    if (l.size() > 63) throw AppError::invalid("dns: label longer than 63 bytes");
    out.emplace_back(l);
    if (dot == std::string_view::npos) break;
    // After a trailing dot nothing is left and the loop ends, so "a.b" and "a.b." give the same
    // two labels, while "a..b" throws.
    name.remove_prefix(dot + 1);
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

class Writer {
 public:
  std::string out;
  // Suffixes are looked up in lower case, so names differing only in ASCII case share bytes. After
  // the 12-byte header, "a.local." puts "local." at offset 14; a following "b.local." writes the
  // label b and then the pointer 0xC00E.
  void name(std::string_view n) {
    auto labels = labels_of(n);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::string suffix;
      for (std::size_t k = i; k < labels.size(); ++k) suffix += lower(labels[k]) + ".";
      auto it = offsets_.find(suffix);
      if (it != offsets_.end()) {
        put16(out, static_cast<std::uint16_t>(0xC000 | it->second));
        // A pointer ends the name, so no closing zero byte follows.
        return;
      }
      // A pointer has 14 bits for its offset; suffixes further on are written out but not
      // remembered.
      if (out.size() < 0x3FFF) offsets_[suffix] = static_cast<std::uint16_t>(out.size());
      out.push_back(static_cast<char>(labels[i].size()));
      out += labels[i];
    }
    out.push_back('\0');
  }
  void record(const Record& r) {
    name(r.name);
    put16(out, r.type);
    put16(out, r.cls);
    put32(out, r.ttl);
    // The data length is unknown until names in it have been compressed, so two zero bytes hold
    // its place and are overwritten below.
    std::size_t len_at = out.size();
    put16(out, 0);
    std::size_t start = out.size();
    switch (r.type) {
      case kPtr: name(r.ptr); break;
      case kSrv:
        put16(out, r.srv.priority);
        put16(out, r.srv.weight);
        put16(out, r.srv.port);
        name(r.srv.target);
        break;
      case kTxt:
        // TXT data must hold at least one string, so an empty list becomes a single zero length.
        if (r.txt.empty()) out.push_back('\0');
        for (const auto& s : r.txt) {
          if (s.size() > 255) throw AppError::invalid("dns: TXT string longer than 255 bytes");
          out.push_back(static_cast<char>(s.size()));
          out += s;
        }
        break;
      case kA: out.append(reinterpret_cast<const char*>(r.a.data()), 4); break;
      default: out += r.raw; break;
    }
    std::size_t len = out.size() - start;
    out[len_at] = static_cast<char>(len >> 8);
    out[len_at + 1] = static_cast<char>(len & 0xff);
  }

 private:
  std::map<std::string, std::uint16_t> offsets_;
};

class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  bool u16(std::size_t& pos, std::uint16_t& v) const {
    if (pos + 2 > p_.size()) return false;
    v = static_cast<std::uint16_t>((static_cast<unsigned char>(p_[pos]) << 8) | static_cast<unsigned char>(p_[pos + 1]));
    pos += 2;
    return true;
  }
  bool u32(std::size_t& pos, std::uint32_t& v) const {
    std::uint16_t hi, lo;
    if (!u16(pos, hi) || !u16(pos, lo)) return false;
    v = (static_cast<std::uint32_t>(hi) << 16) | lo;
    return true;
  }
  // Reads a name at pos; pos moves past its in-place part.
  bool name(std::size_t& pos, std::string& out) const {
    out.clear();
    // cur follows the name wherever pointers lead, while pos is set once, at the first pointer or
    // at the closing zero, so the caller resumes after the in-place part.
    std::size_t cur = pos;
    bool jumped = false;
    int hops = 0;
    while (true) {
      if (cur >= p_.size()) return false;
      auto len = static_cast<unsigned char>(p_[cur]);
      if ((len & 0xC0) == 0xC0) {
        if (cur + 1 >= p_.size()) return false;
        std::size_t target = ((len & 0x3F) << 8) | static_cast<unsigned char>(p_[cur + 1]);
        // Pointers only go backwards, so no loop can form; hops are capped anyway.
        if (target >= cur || ++hops > 128) return false;
        if (!jumped) pos = cur + 2;
        jumped = true;
        cur = target;
        continue;
      }
      // The remaining prefixes, 01 and 10, are taken neither as a length nor as a pointer.
      if (len & 0xC0) return false;
      if (len == 0) {
        if (!jumped) pos = cur + 1;
        if (out.empty()) out = ".";
        return true;
      }
      if (cur + 1 + len > p_.size()) return false;
      out.append(p_.substr(cur + 1, len));
      out.push_back('.');
      if (out.size() > 255) return false;
      cur += 1 + len;
    }
  }
  bool record(std::size_t& pos, Record& r) const {
    std::uint16_t rdlen;
    if (!name(pos, r.name) || !u16(pos, r.type) || !u16(pos, r.cls) || !u32(pos, r.ttl) || !u16(pos, rdlen))
      return false;
    if (pos + rdlen > p_.size()) return false;
    std::size_t end = pos + rdlen;
    // q reads inside the data while pos stays at its start. A name there may point back to earlier
    // parts of the packet, so comparing q with end checks that the in-place bytes fill rdlen
    // exactly.
    std::size_t q = pos;
    switch (r.type) {
      case kPtr:
        if (!name(q, r.ptr) || q != end) return false;
        break;
      case kSrv:
        if (!u16(q, r.srv.priority) || !u16(q, r.srv.weight) || !u16(q, r.srv.port) || !name(q, r.srv.target) ||
            q != end)
          return false;
        break;
      case kTxt:
        while (q < end) {
          auto l = static_cast<unsigned char>(p_[q]);
          if (q + 1 + l > end) return false;
          // Empty strings are dropped, so the lone zero byte written for an empty list reads back
          // as an empty list.
          if (l > 0) r.txt.emplace_back(p_.substr(q + 1, l));
          q += 1 + l;
        }
        break;
      case kA:
        if (rdlen != 4) return false;
        for (int i = 0; i < 4; ++i) r.a[i] = static_cast<std::uint8_t>(p_[pos + i]);
        break;
      default: r.raw.assign(p_.substr(pos, rdlen)); break;
    }
    pos = end;
    return true;
  }

 private:
  std::string_view p_;
};

}  // namespace

// Folds ASCII letters only; other bytes must match exactly, and "a.local" differs from "a.local."
// by length.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string encode(const Message& m) {
  Writer w;
  put16(w.out, m.id);
  put16(w.out, m.flags);
  put16(w.out, static_cast<std::uint16_t>(m.questions.size()));
  put16(w.out, static_cast<std::uint16_t>(m.answers.size()));
  put16(w.out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(w.out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    w.name(q.name);
    put16(w.out, q.type);
    put16(w.out, q.cls);
  }
  for (const auto& r : m.answers) w.record(r);
  for (const auto& r : m.authorities) w.record(r);
  for (const auto& r : m.additionals) w.record(r);
  return w.out;
}

std::optional<Message> decode(std::string_view packet) {
  Reader rd(packet);
  Message m;
  std::size_t pos = 0;
  std::uint16_t qd, an, ns, ar;
  if (!rd.u16(pos, m.id) || !rd.u16(pos, m.flags) || !rd.u16(pos, qd) || !rd.u16(pos, an) || !rd.u16(pos, ns) ||
      !rd.u16(pos, ar))
    return std::nullopt;
  // Every entry takes at least 5 bytes: counts beyond the packet are lies.
  if ((static_cast<std::size_t>(qd) + an + ns + ar) * 5 > packet.size()) return std::nullopt;
  for (int i = 0; i < qd; ++i) {
    Question q;
    if (!rd.name(pos, q.name) || !rd.u16(pos, q.type) || !rd.u16(pos, q.cls)) return std::nullopt;
    m.questions.push_back(std::move(q));
  }
  // All sections advance the same pos, so they must be read in packet order; the || chain below
  // does this and stops at the first failure.
  auto section = [&](int count, std::vector<Record>& out) {
    for (int i = 0; i < count; ++i) {
      Record r;
      if (!rd.record(pos, r)) return false;
      out.push_back(std::move(r));
    }
    return true;
  };
  if (!section(an, m.answers) || !section(ns, m.authorities) || !section(ar, m.additionals)) return std::nullopt;
  // Bytes after the last counted record are ignored.
  return m;
}

}  // namespace glimmerdeck::sync::dns
