/*
 * Checks the XMP sidecar writer and reader against golden files, against each other and against
 * exiftool. full_record supplies the awkward text for the write tests; parse_body wraps a fragment
 * in a valid document for the read tests. A record does not always come back unchanged, since
 * characters are replaced on writing and keywords are trimmed on reading, so the expected values
 * differ from the input in those places.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "core/error.h"
#include "metadata/xmp.h"
#include "platform/process.h"
#include "support/temp_home.h"

using namespace glimmerdeck;
using namespace glimmerdeck::metadata;
namespace fs = std::filesystem;

namespace {

// Reads in binary so that line ends and control bytes are compared as stored. A file that cannot
// be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content; the stream closes on return, so the file can be read at once.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Resolved from the source tree, so the working directory of the test run does not matter.
fs::path golden(const char* name) { return fs::path(GD_SOURCE_DIR) / "tests/metadata/golden" / name; }

// Holds markup characters, quotes, a literal "&amp;" that must not be taken for an entity,
// keywords that are empty or padded, and a negative rating.
XmpData full_record() {
  XmpData d;
  d.title = "Tom & Jerry <1>";
  // Invalid UTF-8, a C0 control and U+FFFF cannot travel in XML 1.0.
  d.description = "Say \"hi\" &amp; it's \xff\x01\xef\xbf\xbf\xc3\xa9t\xc3\xa9";
  d.keywords = {"a", " b ", "", "x&y"};
  d.rating = -1;
  d.headline = "Caf\xc3\xa9 > bar";
  return d;
}

// Expects Other with a text starting with `prefix`.
template <class F>
void expect_other(F&& f, std::string_view prefix) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Other) << e.printed();
    // Just the start of the text is compared, which leaves the wording of the XML parser or the
    // system open.
    EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.printed();
  }
}

// Declares the prefixes that the test bodies use. Head and tail have to stay matched, since the
// parser refuses a document with open elements.
const char* kForeignHead =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:xmp='http://ns.adobe.com/xap/1.0/'"
    " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'>";
const char* kForeignTail = "</rdf:Description></rdf:RDF></x:xmpmeta>";

XmpData parse_body(const std::string& body) { return parse_xmp(kForeignHead + body + kForeignTail); }

}  // namespace

TEST(XmpWrite, MatchesGoldenDocumentsByteForByte) {
  testkit::TempDir dir;
  write_xmp_file(dir.path() / "full.xmp", full_record());
  write_xmp_file(dir.path() / "empty.xmp", XmpData{});
  EXPECT_EQ(slurp(dir.path() / "full.xmp"), slurp(golden("full.xmp")));
  EXPECT_EQ(slurp(dir.path() / "empty.xmp"), slurp(golden("empty.xmp")));
  // Text that looks escaped is escaped again: the & of "&lt;" becomes "&amp;", so the reader gets
  // back the same characters.
  EXPECT_EQ(escape_xml_text("&lt;&"), "&amp;lt;&amp;");
}

TEST(XmpWrite, ReadsBackWhatItWrote) {
  testkit::TempDir dir;
  write_xmp_file(dir.path() / "full.xmp", full_record());
  XmpData back = read_xmp_file(dir.path() / "full.xmp");
  EXPECT_EQ(back.title, "Tom & Jerry <1>");
  // The bad byte, the control character and U+FFFF come back as a single U+FFFD.
  EXPECT_EQ(back.description, "Say \"hi\" &amp; it's \xef\xbf\xbd\xc3\xa9t\xc3\xa9");
  // The reader trims " b " and drops the empty keyword. The writer keeps both, as the exiftool
  // test shows.
  EXPECT_EQ(back.keywords, (std::vector<std::string>{"a", "b", "x&y"}));
  EXPECT_EQ(back.rating, -1);
  EXPECT_EQ(back.headline, "Caf\xc3\xa9 > bar");

  write_xmp_file(dir.path() / "empty.xmp", XmpData{});
  XmpData empty = read_xmp_file(dir.path() / "empty.xmp");
  XmpData expected;
  // The one field of an empty record that changes on the way: an unset rating reads back as 0.
  expected.rating = 0;
  EXPECT_EQ(empty, expected);
}

TEST(XmpWrite, ReplacesWholeAndNeverCreatesTheFolder) {
  testkit::TempDir dir;
  const fs::path target = dir.path() / "IMG_0001.xmp";
  // Longer than the new document, so leftover bytes would show if the file were overwritten in
  // place without being cut.
  spit(target, std::string(10000, 'x'));
  XmpData d;
  d.title = "new";
  write_xmp_file(target, d);
  EXPECT_EQ(slurp(target), render_xmp(d));

  const fs::path missing = dir.path() / "no-such-folder" / "a.xmp";
  try {
    write_xmp_file(missing, d);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::Io);
  }
  // The failed write must not have made the parent folder on its way.
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  // Nothing but the sidecar itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(XmpRead, ForeignDocuments) {
  struct Case {
    const char* name;
    std::string body;
    XmpData expected;
  };
  // The arguments follow the field order of XmpData: title, description, keywords, rating,
  // headline. An empty pair of braces means absent, or no keywords.
  auto rec = [](std::optional<std::string> t, std::optional<std::string> d, std::vector<std::string> k,
                std::optional<std::int32_t> r, std::optional<std::string> h) { return XmpData{t, d, k, r, h}; };
  // The first usable value wins. A blank language entry is passed over and "Hallo" is taken ahead
  // of the x-default text. The rating must be a plain whole number in 32 bits: 3.5, +4 and
  // 2147483648 are ignored, and a later valid rating is used in their place, blanks before it
  // allowed.
  const Case cases[] = {
      {"direct title", "<dc:title>Plain</dc:title>", rec("Plain", {}, {}, {}, {})},
      {"two languages", "<dc:title><rdf:Alt><rdf:li xml:lang='de'>  </rdf:li><rdf:li xml:lang='de'>Hallo</rdf:li>"
                        "<rdf:li xml:lang='x-default'>Hello</rdf:li></rdf:Alt></dc:title>",
       rec("Hallo", {}, {}, {}, {})},
      {"seq keywords", "<dc:subject><rdf:Seq><rdf:li>one</rdf:li><rdf:li> two </rdf:li></rdf:Seq></dc:subject>",
       rec({}, {}, {"one", "two"}, {}, {})},
      {"rating -1", "<xmp:Rating>-1</xmp:Rating>", rec({}, {}, {}, -1, {})},
      {"rating 3.5", "<xmp:Rating>3.5</xmp:Rating>", rec({}, {}, {}, {}, {})},
      {"rating +4 then 2", "<xmp:Rating>+4</xmp:Rating><xmp:Rating>2</xmp:Rating>", rec({}, {}, {}, 2, {})},
      {"rating overflow", "<xmp:Rating>2147483648</xmp:Rating><xmp:Rating> 5</xmp:Rating>",
       rec({}, {}, {}, 5, {})},
      {"headline twice", "<photoshop:Headline>First</photoshop:Headline><photoshop:Headline>Second"
                         "</photoshop:Headline>",
       rec({}, {}, {}, {}, "First")},
      {"entities and chunks", "<dc:description><rdf:Alt><rdf:li>A &amp; B&#10;&#x43;\n  line</rdf:li></rdf:Alt>"
                              "</dc:description>",
       rec({}, "A & B\nC\n  line", {}, {}, {})},
      // CDATA, comments and processing instructions are skipped; the text
      // around them arrives as separate texts, of which the first counts.
      {"cdata and comments", "<dc:title><![CDATA[hidden]]>after</dc:title>"
                             "<photoshop:Headline>one<!-- c -->two</photoshop:Headline>"
                             "<dc:subject><rdf:Bag><rdf:li>k<?pi x?>l</rdf:li></rdf:Bag></dc:subject>",
       rec("after", {}, {"k", "l"}, {}, "one")},
      // Empty-element tags neither open nor close anything.
      {"empty elements", "<dc:title><rdf:Alt><rdf:li>T</rdf:li><dc:subject/><rdf:li>not a keyword</rdf:li>"
                         "</rdf:Alt></dc:title>",
       rec("T", {}, {}, {}, {})},
      {"short names ignored", "<a:b>text</a:b><rdf:li>loose</rdf:li>", rec({}, {}, {}, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_body(c.body), c.expected);
  }

  // Another encoding: expat hands us UTF-8, and empty-element tags are still
  // told apart from opening tags.
  std::string utf16 = "\xff\xfe";
  for (char ch : std::string_view("<?xml version='1.0' encoding='UTF-16'?><x:title><dc:subject/>T</x:title>")) {
    utf16 += ch;
    utf16 += '\0';
  }
  // The prefix x is never declared here, yet the title is found, so reading does not depend on
  // namespace declarations.
  EXPECT_EQ(parse_xmp(utf16).title, "T");
}

TEST(XmpRead, FailuresAreOtherAndNothingPartial) {
  testkit::TempDir dir;
  // A read failure has the kind Other with the I/O message inside, whereas a failed write above
  // has the kind Io.
  expect_other([&] { read_xmp_file(dir.path() / "missing.xmp"); }, "I/O error: ");
  try {
    // A folder is refused with a message of its own, and the full text with the path is pinned.
    read_xmp_file(dir.path());
    ADD_FAILURE() << "a folder was read";
  } catch (const AppError& e) {
    EXPECT_EQ(e.printed(), "Invalid input: the sidecar " + dir.path().string() + " is not a regular file");
  }

  const std::string whole = render_xmp(full_record());
  // Ends the document inside a tag, after "<dc:s", so the parser cannot finish.
  const std::string cut = whole.substr(0, whole.find("<dc:subject>") + 5);
  spit(dir.path() / "cut.xmp", cut);
  expect_other([&] { read_xmp_file(dir.path() / "cut.xmp"); }, "xml: ");

  // The first document would expand to just 32 characters, so it has to fail for using entities
  // and not for its size. The empty text and the second root element are plain syntax errors that
  // must be reported in the same way.
  const char* hostile[] = {
      // Entity blow-up.
      "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]><x>&b;</x>",
      // External entity.
      "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><x:t>&e;</x:t>",
      // Parameter entity.
      "<!DOCTYPE x [<!ENTITY % p SYSTEM 'http://127.0.0.1:1/x.dtd'> %p;]><x/>",
      "<x:title>&undefined;</x:title>",
      "",
      "<x:title>a</x:title><second/>",
  };
  for (const char* doc : hostile) {
    SCOPED_TRACE(doc);
    expect_other([&] { parse_xmp(doc); }, "xml: ");
  }
  // A document type without entities is fine.
  EXPECT_EQ(parse_xmp("<!DOCTYPE x:title><x:title>ok</x:title>").title, "ok");
}

TEST(XmpExiftool, ReadsOurSidecarAndWeReadItsSidecar) {
  testkit::TempDir dir;
  const fs::path ours = dir.path() / "ours.xmp";
  write_xmp_file(ours, full_record());
  // The group names in the tags make exiftool answer from the XMP fields in question. Output is
  // captured because the JSON is parsed below.
  auto r = platform::run_process({"exiftool", "-j", "-struct", "-XMP-dc:Title", "-XMP-dc:Description",
                                  "-XMP-dc:Subject", "-XMP-xmp:Rating", "-XMP-photoshop:Headline", ours.string()},
                                 {.stdout_mode = platform::ChildOutput::Capture});
  ASSERT_TRUE(r.success()) << r.stderr_text;
  // exiftool prints an array with one object per file.
  auto j = nlohmann::json::parse(r.stdout_text).at(0);
  EXPECT_EQ(j["Title"], "Tom & Jerry <1>");
  EXPECT_EQ(j["Description"], "Say \"hi\" &amp; it's \xef\xbf\xbd\xc3\xa9t\xc3\xa9");
  // Another reader sees the padded and the empty keyword, so trimming happens in our reader and
  // not on writing.
  EXPECT_EQ(j["Subject"], (nlohmann::json{"a", " b ", "", "x&y"}));
  EXPECT_EQ(j["Rating"], -1);
  EXPECT_EQ(j["Headline"], "Caf\xc3\xa9 > bar");

  const fs::path theirs = dir.path() / "theirs.xmp";
  // The file does not exist yet, so exiftool creates the sidecar itself. Giving the subject twice
  // adds two keywords in that order.
  auto w = platform::run_process({"exiftool", "-q", "-XMP-dc:Title=Sunset & <sea>", "-XMP-dc:Description=Desc",
                                  "-XMP-dc:Subject=one", "-XMP-dc:Subject=two words", "-XMP-xmp:Rating=4",
                                  "-XMP-photoshop:Headline=Head", theirs.string()});
  // Without a written sidecar the checks below would have nothing to read.
  ASSERT_TRUE(w.success());
  const std::string text = slurp(theirs);
  // Makes sure that the document really has the packet wrapper, so that reading it covers this
  // form.
  ASSERT_NE(text.find("<?xpacket"), std::string::npos);  // the wrapper and one Description per namespace
  EXPECT_EQ(read_xmp_file(theirs), (XmpData{"Sunset & <sea>", "Desc", {"one", "two words"}, 4, "Head"}));
}
