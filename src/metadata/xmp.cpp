/*
 * Writes photo captions, keywords and ratings as an XMP document and reads them back with expat.
 * Writing cleans and escapes each text, then fills a fixed layout. Reading feeds the document to
 * expat, whose callbacks drive one Reader: it gathers text, and at each markup boundary files it
 * under the element opened last. Elements are matched by the end of their prefixed names, not by
 * namespace, and a malformed document is reported by an exception.
 */
#include "metadata/xmp.h"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

#include "file_safety/input_file.h"
#include "core/error.h"
#include "file_safety/atomic_file.h"
#include "util/text.h"

namespace glimmerdeck::metadata {

Json xmp_data_json(const XmpData& d) {
  Json j = Json::object();
  j["title"] = opt_json(d.title);
  j["description"] = opt_json(d.description);
  // Keywords are written as an array even when there are none, unlike the other fields, which
  // become null.
  j["keywords"] = d.keywords;
  j["rating"] = opt_json(d.rating);
  j["headline"] = opt_json(d.headline);
  return j;
}

// Quotes are not escaped, so the result fits element content but not attribute values.
std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Drops characters that XML 1.0 forbids even as references, which escaping could not rescue. The
// UTF-8 repair comes first, so the byte test below sees whole characters.
std::string xml_safe_text(std::string_view text) {
  const std::string valid = util::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // Tab, line feed and carriage return are the only control characters below 0x20 that XML
    // allows.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (c == 0xEF && i + 2 < valid.size() && static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(valid[i + 2]) == 0xBE || static_cast<unsigned char>(valid[i + 2]) == 0xBF)) {
      i += 2;
      continue;
    }
    out += valid[i];
  }
  return out;
}

namespace {

// An absent field becomes an empty element, which parse_xmp reads back as absent. A field that is
// present but empty also comes back absent.
std::string element_text(const std::optional<std::string>& v) { return v ? escape_xml_text(xml_safe_text(*v)) : ""; }

}  // namespace

std::string render_xmp(const XmpData& d) {
  std::string keywords;
  for (std::size_t i = 0; i < d.keywords.size(); ++i) {
    if (i) keywords += '\n';
    keywords += "        <rdf:li>";
    keywords += escape_xml_text(xml_safe_text(d.keywords[i]));
    keywords += "</rdf:li>";
  }
  std::string out;
  out.reserve(1024 + keywords.size());
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  out += "  <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"\n";
  out += "           xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
  out += "           xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n";
  out += "           xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">\n";
  out += "    <rdf:Description rdf:about=\"\">\n";
  out += "      <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + element_text(d.title) +
         "</rdf:li></rdf:Alt></dc:title>\n";
  out += "      <dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">" + element_text(d.description) +
         "</rdf:li></rdf:Alt></dc:description>\n";
  // An absent rating is written as 0 and so reads back as 0, not as absent.
  out += "      <xmp:Rating>" + std::to_string(d.rating.value_or(0)) + "</xmp:Rating>\n";
  out += "      <photoshop:Headline>" + element_text(d.headline) + "</photoshop:Headline>\n";
  out += "      <dc:subject>\n";
  out += "        <rdf:Bag>\n";
  // With no keywords this leaves an empty line in the bag; the reader drops text that is only
  // white space.
  out += keywords + "\n";
  out += "        </rdf:Bag>\n";
  out += "      </dc:subject>\n";
  out += "    </rdf:Description>\n";
  out += "  </rdf:RDF>\n";
  out += "</x:xmpmeta>\n";
  return out;
}

void write_xmp_file(const std::filesystem::path& path, const XmpData& d) {
  // The document is complete before the file is touched, so a failure while rendering leaves an
  // existing sidecar as it was.
  const std::string doc = render_xmp(d);
  file_safety::write_file_atomic(path, doc, {});
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Signed 32-bit decimal: optional sign, then digits only.
std::optional<std::int32_t> parse_rating(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stops long digit runs before they can overflow the 64-bit value. One above INT32_MAX is let
    // through for -2147483648; without the minus sign, 2147483648 fails the range test after the
    // loop.
    if (v > std::int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::string_view trim_xml_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The reading state. Character data arrives from expat in chunks; it is
// gathered into one text until the next markup boundary (tag, comment,
// processing instruction, CDATA section), where it is taken as one text.
struct Reader {
  XML_Parser parser = nullptr;
  XmpData data;
  std::string current;  // qualified name of the most recently opened element
  bool in_subject = false, in_title = false, in_description = false;
  bool in_cdata = false;
  std::string pending;                      // character data gathered so far
  std::optional<std::string> pending_start;  // an opening tag not yet known to be non-empty
  std::optional<std::string> refusal;  // why the parse was stopped by us

  // Keeps the first reason, even if another callback runs before the parser halts. The stop is
  // final, and XML_Parse then returns an error, which parse_xmp replaces with this reason.
  void stop(std::string why) {
    if (!refusal) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  void flush() {
    if (pending.empty()) return;
    const std::string_view text = trim_xml_space(pending);
    // The shortest names that take looks for, ":title" and "rdf:li", have six characters, so the
    // length test loses nothing.
    if (!text.empty() && current.size() >= 6) take(text);
    pending.clear();
  }

  void take(std::string_view text) {
    // The first text wins: of several language versions of a title, the one listed first is kept.
    auto set_once = [&](std::optional<std::string>& field) {
      if (!field) field = std::string(text);
    };
    if (ends_with(current, ":title")) {
      set_once(data.title);
    } else if (ends_with(current, ":description")) {
      set_once(data.description);
    } else if (ends_with(current, ":Rating")) {
      // Here the last readable rating wins, and an unreadable one leaves the earlier value.
      if (auto r = parse_rating(text)) data.rating = r;
    } else if (ends_with(current, ":Headline")) {
      // List items carry no meaning of their own; the flags tell which property they belong to.
      // Keywords are appended in document order, duplicates included.
      set_once(data.headline);
    } else if (ends_with(current, "rdf:li")) {
      if (in_subject) data.keywords.emplace_back(text);
      else if (in_title) set_once(data.title);
      else if (in_description) set_once(data.description);
    }
  }

  // An empty-element tag (<a/>) counts as neither an opening nor a closing
  // tag. expat reports it as a start and an end event, the end carrying no
  // bytes, so an opening tag takes effect only once the next event shows it
  // was not empty.
  void commit_start() {
    // While an opening tag waits here, pending is empty: on_start flushes before it sets the tag,
    // and on_text commits before it gathers. Text therefore always meets the right element name.
    if (!pending_start) return;
    current = std::move(*pending_start);
    pending_start.reset();
    if (ends_with(current, ":subject")) in_subject = true;
    if (ends_with(current, ":title")) in_title = true;
    if (ends_with(current, ":description")) in_description = true;
  }

  static Reader& of(void* user) { return *static_cast<Reader*>(user); }

  static void on_start(void* user, const XML_Char* name, const XML_Char**) {
    Reader& r = of(user);
    r.commit_start();
    // Text gathered so far belongs to the enclosing element, so it must be taken before the new
    // name can replace current.
    r.flush();
    r.pending_start = util::lossy_utf8(name);
  }
  static void on_end(void* user, const XML_Char* name) {
    Reader& r = of(user);
    // Only an empty-element tag ends with zero bytes; "<a></a>" has a real closing tag of four
    // bytes and goes on below.
    if (r.pending_start && XML_GetCurrentByteCount(r.parser) == 0) {
      r.pending_start.reset();
      return;
    }
    r.commit_start();
    // The flush comes before the flags are cleared; otherwise the last text inside the element
    // would lose its place.
    r.flush();
    const std::string_view n(name);
    if (ends_with(n, ":subject")) r.in_subject = false;
    if (ends_with(n, ":title")) r.in_title = false;
    if (ends_with(n, ":description")) r.in_description = false;
  }
  static void on_text(void* user, const XML_Char* s, int len) {
    Reader& r = of(user);
    r.commit_start();
    // Text inside a CDATA section is left out, though the section still splits the text around it.
    if (!r.in_cdata) r.pending.append(s, static_cast<std::size_t>(len));
  }
  static void on_cdata_start(void* user) {
    Reader& r = of(user);
    r.commit_start();
    r.flush();
    r.in_cdata = true;
  }
  static void on_cdata_end(void* user) {
    Reader& r = of(user);
    r.in_cdata = false;
  }
  static void on_comment(void* user, const XML_Char*) { of(user).boundary(); }
  static void on_pi(void* user, const XML_Char*, const XML_Char*) { of(user).boundary(); }
  void boundary() {
    commit_start();
    flush();
  }
  // Entity declarations are refused outright: no external loads, no blow-up.
  static void on_entity_decl(void* user, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    of(user).stop(fmt_refusal("entity declarations are not allowed", name));
  }
  static void on_skipped_entity(void* user, const XML_Char* name, int) {
    // An entity expat cannot resolve stops the parse, rather than leaving a silent gap in a
    // caption.
    of(user).stop(fmt_refusal("undefined entity", name));
  }
  static std::string fmt_refusal(std::string_view what, const XML_Char* name) {
    return std::string(what) + " (" + util::lossy_utf8(name ? name : "") + ")";
  }
};

// Frees the parser on every way out of parse_xmp, exceptions included. It must not be copied, or
// the parser would be freed twice.
struct ParserHandle {
  XML_Parser p;
  ~ParserHandle() { XML_ParserFree(p); }
};

}  // namespace

XmpData parse_xmp(std::string_view document) {
  // Created without namespace processing, so names arrive with their prefixes, as the suffix tests
  // in Reader need.
  ParserHandle handle{XML_ParserCreate(nullptr)};
  if (!handle.p) throw AppError::other("xml: out of memory");
  Reader r;
  r.parser = handle.p;
  XML_SetUserData(handle.p, &r);
  XML_SetElementHandler(handle.p, &Reader::on_start, &Reader::on_end);
  XML_SetCharacterDataHandler(handle.p, &Reader::on_text);
  XML_SetCdataSectionHandler(handle.p, &Reader::on_cdata_start, &Reader::on_cdata_end);
  XML_SetCommentHandler(handle.p, &Reader::on_comment);
  XML_SetProcessingInstructionHandler(handle.p, &Reader::on_pi);
  XML_SetEntityDeclHandler(handle.p, &Reader::on_entity_decl);
  XML_SetSkippedEntityHandler(handle.p, &Reader::on_skipped_entity);
  XML_SetParamEntityParsing(handle.p, XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in chunks that fit expat's int length.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  std::size_t done = 0;
  // The body runs at least once, so an empty document still gets its final call, and expat reports
  // the missing root element as an error.
  do {
    const std::size_t n = std::min(kChunk, document.size() - done);
    const bool last = done + n == document.size();
    if (XML_Parse(handle.p, document.data() + done, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      // Checked first, because after a stop expat's own error says only that parsing was aborted.
      if (r.refusal) throw convert_xml_error(*r.refusal);
      throw convert_xml_error(std::string(XML_ErrorString(XML_GetErrorCode(handle.p))) + " at line " +
                              std::to_string(XML_GetCurrentLineNumber(handle.p)) + ", column " +
                              std::to_string(XML_GetCurrentColumnNumber(handle.p)));
    }
    done += n;
  } while (done < document.size());
  return std::move(r.data);
}

XmpData read_xmp_file(const std::filesystem::path& path) {
  auto io_failure = [](int err) {
    return AppError::other("I/O error: " + std::string(std::strerror(err)) + " (os error " + std::to_string(err) +
                           ")");
  };
  std::string doc;
  try {
    doc = file_safety::open_input(path, "the sidecar", file_safety::kSideFileCap).read_all();
  } catch (const file_safety::InputOpenError& e) {
    throw io_failure(e.error());
  }
  return parse_xmp(doc);
}

}  // namespace glimmerdeck::metadata
