// Smart-album rules: the strict reader, the condition texts with their value
// numbering, and evaluation against a migrated library.
#include <gtest/gtest.h>

#include <algorithm>

#include "albums/albums.h"
#include "albums/smart_rules.h"
#include "core/error.h"
#include "support/library_db.h"

namespace glimmerdeck::albums {
namespace {

using testkit::LibraryDb;
using testkit::LibraryPhoto;

// Follows a rule from JSON text to the photos it picks. parse_smart_rule turns the text into a
// SmartRule tree, build_smart_rule_sql turns the tree into a condition plus the values for its
// placeholders, and query_smart_album_photos or evaluate_smart_album runs that against a library.
// The reader and condition tests need no database; the others each work on a LibraryDb of their
// own. Mistakes surface as AppError, with kind Json when a text is read or a stored rule
// evaluated, and kind Invalid when create_album refuses to store it.
std::string nested_all(int levels, const std::string& inner) {
  std::string s;
  // One pass opens an object and an array, so each level adds two to the JSON nesting depth. An
  // empty inner text still gives valid JSON, because the innermost array simply closes as [].
  for (int i = 0; i < levels; ++i) s += R"({"kind":"All","rules":[)";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

// "" means the text reads; otherwise a piece of the expected message.
TEST(SmartRuleReader, TableOfTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The Tag rows pin the 64-bit range: both end values read, one past the top is refused, and so
  // are 1.0 and 1e3 although they are whole numbers. A repeated key is an error only when the
  // rule's kind uses it. Mistakes inside a nested rule are reported just like those at the top.
  const std::vector<Case> cases = {
      {R"({"kind":"Favorite"})", ""},
      {R"({"kind":"Favorite","value":"leftover","value":1})", ""},  // unknown keys, even repeated, are ignored
      {R"(  {"kind":"IsRaw"}  )", ""},
      {R"({"kind":"DateRange","from":"2024-01-01","to":"2024-12-31"})", ""},
      {R"({"kind":"Tag","tag_id":-9223372036854775808})", ""},
      {R"({"kind":"Tag","tag_id":9223372036854775807})", ""},
      {R"({"kind":"Any","rules":[]})", ""},
      {R"({"rules":[],"kind":"All"})", ""},
      {R"({"kind":"favorite"})", "unknown variant `favorite`, expected one of `DateRange`, `Camera`, `Tag`"},
      {R"({"kind":"Nope"})", "internally tagged enum SmartRule"},
      {R"({"value":"x"})", "missing field `kind` in internally tagged enum SmartRule"},
      {R"({"kind":1})", "internally tagged enum SmartRule"},
      {R"("Favorite")", "expected internally tagged enum SmartRule"},
      {R"([{"kind":"Favorite"}])", "expected internally tagged enum SmartRule"},
      {R"({"kind":"Favorite","kind":"IsRaw"})", "duplicate field `kind`"},
      {R"({"kind":"DateRange","from":"a"})", "missing field `to` in struct variant SmartRule::DateRange"},
      {R"({"kind":"DateRange","from":"a","to":1})", "struct variant SmartRule::DateRange"},
      {R"({"kind":"DateRange","from":"a","to":"b","from":"c"})", "duplicate field `from` in struct variant SmartRule::DateRange"},
      {R"({"kind":"Camera"})", "missing field `value` in struct variant SmartRule::Camera"},
      {R"({"kind":"Camera","value":null})", "struct variant SmartRule::Camera"},
      {R"({"kind":"Tag","tag_id":1.5})", "struct variant SmartRule::Tag"},
      {R"({"kind":"Tag","tag_id":1.0})", "struct variant SmartRule::Tag"},
      {R"({"kind":"Tag","tag_id":1e3})", "struct variant SmartRule::Tag"},
      {R"({"kind":"Tag","tag_id":null})", "struct variant SmartRule::Tag"},
      {R"({"kind":"Tag","tag_id":"3"})", "struct variant SmartRule::Tag"},
      {R"({"kind":"Tag","tag_id":9223372036854775808})", "struct variant SmartRule::Tag"},
      {R"({"kind":"Filename","contains":7})", "struct variant SmartRule::Filename"},
      {R"({"kind":"All","rules":{}})", "struct variant SmartRule::All"},
      {R"({"kind":"Any"})", "missing field `rules` in struct variant SmartRule::Any"},
      {R"({"kind":"All","rules":[{"kind":"Favorite"},{"kind":"Bad"}]})", "unknown variant `Bad`"},
      {R"({"kind":"All","rules":[{"kind":"Favorite","kind":"IsRaw"}]})", "duplicate field `kind`"},
      {R"({"kind":"Favorite"} x)", "parse error"},
      {R"({"kind":"Favorite"}{})", "parse error"},
      {R"({"kind":"Favorite")", "parse error"},
      {"not json", "parse error"},
      {"", "parse error"},
      // 63 levels of All around a leaf is 127 levels; 64 around [] is 128.
      {nested_all(63, R"({"kind":"Favorite"})"), ""},
      {nested_all(63, ""), ""},
      {nested_all(64, ""), "nesting deeper than 127 levels"},
      {nested_all(64, R"({"kind":"Favorite"})"), "nesting deeper than 127 levels"},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_smart_rule(c.text);
      // Reached only when the text was read, so a row that expects an error fails here.
      EXPECT_EQ(c.error, "") << c.text << " was read";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Json) << c.text;
      // Needed beside the search below: an empty piece is found in every string, so without this
      // check a good text that was refused would still pass.
      EXPECT_NE(c.error, "") << c.text << ": " << e.text();
      EXPECT_NE(e.text().find(c.error), std::string::npos) << c.text << ": " << e.text();
    }
  }
}

TEST(SmartRuleReader, ReadsNestedRulesInOrder) {
  // The second nested rule puts "to" ahead of "kind", so fields must be kept until the kind is
  // known. The first carries an unknown key holding an array, which has to be skipped whole.
  SmartRule r = parse_smart_rule(
      R"({"kind":"Any","rules":[{"kind":"Tag","tag_id":5,"x":[1,2]},{"to":"b","kind":"DateRange","from":"a"}]})");
  ASSERT_EQ(r.kind, SmartRule::Kind::Any);
  // Asserted rather than expected, because the lines below index both entries.
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules[0].kind, SmartRule::Kind::Tag);
  EXPECT_EQ(r.rules[0].tag_id, 5);
  EXPECT_EQ(r.rules[1].from, "a");
  EXPECT_EQ(r.rules[1].to, "b");
}

// Placeholders are numbered in the order the values are added: the Tag in the first row takes ?1
// and its DateRange neighbour ?2 and ?3. Camera uses ?1 twice for a single value. An empty All is
// always true and an empty Any always false, and a group with one member keeps its parentheses.
TEST(SmartRuleSql, ConditionTextsAndValueNumbering) {
  struct Case {
    std::string rule;
    std::string sql;
    std::vector<SqlValue> values;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"Any","rules":[{"kind":"Tag","tag_id":4},{"kind":"DateRange","from":"a","to":"b"}]})",
       "(EXISTS (SELECT 1 FROM photo_tags pt WHERE pt.photo_id = p.id AND pt.tag_id = ?1) OR p.captured_at BETWEEN "
       "?2 AND ?3)",
       {std::int64_t{4}, std::string("a"), std::string("b")}},
      {R"({"kind":"Camera","value":"Can_n"})",
       "EXISTS (SELECT 1 FROM exif e WHERE e.photo_id = p.id AND (e.camera_make LIKE ?1 OR e.camera_model LIKE ?1))",
       {std::string("%Can_n%")}},
      {R"({"kind":"All","rules":[]})", "1=1", {}},
      {R"({"kind":"Any","rules":[]})", "1=0", {}},
      {R"({"kind":"All","rules":[{"kind":"Favorite"}]})", "(p.favorite = 1)", {}},
      {R"({"kind":"All","rules":[{"kind":"IsVideo"},{"kind":"IsRaw"},{"kind":"HasGps"}]})",
       "(p.is_video = 1 AND p.is_raw = 1 AND EXISTS (SELECT 1 FROM exif e WHERE e.photo_id = p.id AND e.gps_lat IS "
       "NOT NULL))",
       {}},
      {R"({"kind":"Filename","contains":"50%"})", "p.filename LIKE ?1", {std::string("%50%%")}},
  };
  for (const auto& c : cases) {
    // A fresh vector for each row, since the expected texts all start at ?1.
    std::vector<SqlValue> values;
    // Building the condition also fills values, so this has to run before the comparison below.
    EXPECT_EQ(build_smart_rule_sql(parse_smart_rule(c.rule), values), c.sql) << c.rule;
    EXPECT_EQ(values, c.values) << c.rule;
  }
}

// GoogleTest makes a new fixture object for each test, so photos and albums from one test are not
// seen by the next.
class SmartAlbums : public ::testing::Test {
 protected:
  LibraryDb lib;
  // Refers into lib, so it must stay declared after it: members are initialised in order of
  // declaration.
  db::Connection& c = lib.conn();

  // Keeps the order the query returned, so comparing with a plain list also checks the sorting.
  // The default limit of -1 means no limit.
  std::vector<std::int64_t> ids(const std::string& rule, std::int64_t limit = -1, std::int64_t offset = 0) {
    std::vector<std::int64_t> out;
    for (const auto& p : query_smart_album_photos(c, parse_smart_rule(rule), limit, offset)) out.push_back(p.id);
    return out;
  }
  // For checks that care only about which photos match, not their order. It works on its own copy.
  static std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(SmartAlbums, RulesSelectTheirPhotos) {
  std::int64_t canon = lib.add_photo({.filename = "IMG_1.JPG", .captured_at = "2024-03-01T10:00:00"});
  // The literal percent sign here and the "x" in the next photo's name make a wildcard visible: a
  // search for a%b that took the sign literally would find this photo alone.
  std::int64_t nikon = lib.add_photo({.filename = "a%b.jpg", .captured_at = "2024-03-01T09:00:00", .favorite = true});
  std::int64_t bare = lib.add_photo({.filename = "axb.png", .captured_at = "2024-02-28T23:59:59", .is_raw = true});
  std::int64_t undated = lib.add_photo({.filename = "clip.mp4", .is_video = true});
  // This photo and the trashed one get dates, camera data and the tag below, so many of the rules
  // would pick them if the two flags were not filtered out.
  std::int64_t hidden = lib.add_photo({.filename = "IMG_2.JPG", .captured_at = "2024-03-01T11:00:00", .hidden = true});
  std::int64_t trashed = lib.add_photo({.filename = "IMG_3.JPG", .captured_at = "2024-03-01T12:00:00", .deleted = true});
  lib.add_exif(canon, "CANON INC.", "EOS R5", 48.1);
  // Only the model contains "canon", which shows that Camera searches both columns. The missing
  // latitude keeps this photo out of HasGps although it has an exif row.
  lib.add_exif(nikon, "Nikon", "Z6 Canonical", std::nullopt);
  lib.add_exif(hidden, "CANON", "x", 1.0);
  lib.add_exif(trashed, "CANON", "x", 1.0);
  c.execute("INSERT INTO tags (name) VALUES ('t')");
  // Read before the photo_tags inserts, which may change the connection's last row id.
  std::int64_t tag = c.last_insert_rowid();
  for (auto p : {bare, hidden, trashed}) c.execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, ?2)", p, tag);

  // Newest first, undated last; hidden and trashed never appear.
  EXPECT_EQ(ids(R"({"kind":"All","rules":[]})"), (std::vector<std::int64_t>{canon, nikon, bare, undated}));
  EXPECT_TRUE(ids(R"({"kind":"Any","rules":[]})").empty());
  // LIKE ignores case for ASCII letters, so "canon" matches both "CANON INC." and "Z6 Canonical".
  EXPECT_EQ(ids(R"({"kind":"Camera","value":"canon"})"), (std::vector<std::int64_t>{canon, nikon}));
  EXPECT_EQ(ids(R"({"kind":"HasGps"})"), (std::vector<std::int64_t>{canon}));
  EXPECT_EQ(ids(R"({"kind":"Favorite","value":"ignored"})"), (std::vector<std::int64_t>{nikon}));
  EXPECT_EQ(ids(R"({"kind":"IsVideo"})"), (std::vector<std::int64_t>{undated}));
  EXPECT_EQ(ids(R"({"kind":"IsRaw"})"), (std::vector<std::int64_t>{bare}));
  EXPECT_EQ(ids(R"({"kind":"Tag","tag_id":)" + std::to_string(tag) + "}"), (std::vector<std::int64_t>{bare}));
  // "%" and "_" in the user's text are wildcards.
  EXPECT_EQ(sorted(ids(R"({"kind":"Filename","contains":"a%b"})")), sorted({nikon, bare}));
  // The underscore stands for exactly one character, here the percent sign in one name and the "x"
  // in the other.
  EXPECT_EQ(sorted(ids(R"({"kind":"Filename","contains":"a_b"})")), sorted({nikon, bare}));
  EXPECT_EQ(ids(R"({"kind":"Filename","contains":"img_"})"), (std::vector<std::int64_t>{canon}));
  // A bare-date upper end leaves out later times of that day.
  EXPECT_EQ(ids(R"({"kind":"DateRange","from":"2024-02-28","to":"2024-03-01"})"), (std::vector<std::int64_t>{bare}));
  // Both ends are inclusive: the photo taken at 09:00:00 equals the upper end and is in, while the
  // one at 10:00:00 is out.
  EXPECT_EQ(ids(R"({"kind":"DateRange","from":"2024-02-28","to":"2024-03-01T09:00:00"})"),
            (std::vector<std::int64_t>{nikon, bare}));
  // One photo comes in through its tag and the other by lying exactly on the lower end. The
  // 09:00:00 photo is an hour too early and has no tag.
  EXPECT_EQ(ids(R"({"kind":"Any","rules":[{"kind":"Tag","tag_id":)" + std::to_string(tag) +
                R"(},{"kind":"DateRange","from":"2024-03-01T10:00:00","to":"2024-03-02"}]})"),
            (std::vector<std::int64_t>{canon, bare}));
  // Two photos match the camera text, but only one of them is also a favorite.
  EXPECT_EQ(ids(R"({"kind":"All","rules":[{"kind":"Camera","value":"CANON"},{"kind":"Favorite"}]})"),
            (std::vector<std::int64_t>{nikon}));

  // Paging: limit 0, a negative limit and a negative offset; a Camera rule's limit is ?2.
  const std::string all = R"({"kind":"All","rules":[]})";
  EXPECT_TRUE(ids(all, 0).empty());
  // Skips the newest photo and returns the next two.
  EXPECT_EQ(ids(all, 2, 1), (std::vector<std::int64_t>{nikon, bare}));
  EXPECT_EQ(ids(all, -1, 3), (std::vector<std::int64_t>{undated}));
  // SQLite treats a negative offset as zero, so the newest photo comes back.
  EXPECT_EQ(ids(all, 1, -5), (std::vector<std::int64_t>{canon}));
  // The letter "n" matches both cameras; skipping the first leaves the older photo.
  EXPECT_EQ(ids(R"({"kind":"Camera","value":"n"})", 1, 1), (std::vector<std::int64_t>{nikon}));
}

TEST_F(SmartAlbums, EvaluationOfStoredRules) {
  std::int64_t fav = lib.add_photo({.favorite = true});
  // A second photo that is no favorite, so a result of one proves that the rule was applied.
  lib.add_photo({});
  auto create = [&](const char* kind, std::optional<std::string> rule) {
    return create_album(c, "a", std::string(kind), rule, std::nullopt);
  };
  std::int64_t good = create("smart", R"({"kind":"Favorite"})");
  std::int64_t no_rule = create("smart", std::nullopt);
  // A valid rule is not enough: the album's kind must be exactly "smart", so this album and the
  // capitalised one below evaluate to nothing.
  std::int64_t manual = create("manual", R"({"kind":"Favorite"})");
  std::int64_t wrong_case = create("Smart", R"({"kind":"Favorite"})");
  // A rule stored before rules were checked when stored.
  std::int64_t broken = create("smart", std::nullopt);
  // Written straight into the table because create_album refuses a text that does not parse.
  c.execute("UPDATE albums SET rule_json = 'favourites please' WHERE id = ?1", broken);

  auto result = evaluate_smart_album(c, good, std::nullopt, std::nullopt);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].id, fav);
  // None of these is an error, not even 999, an id that no album has: each gives an empty list.
  for (std::int64_t id : {no_rule, manual, wrong_case, std::int64_t{999}})
    EXPECT_TRUE(evaluate_smart_album(c, id, std::nullopt, std::nullopt).empty()) << id;

  // A stored text that is not JSON fails every time, and the album stays listable and deletable.
  for (int i = 0; i < 2; ++i) {
    try {
      evaluate_smart_album(c, broken, 10, 0);
      ADD_FAILURE() << "broken rule evaluated";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Json);
      // rfind with position 0 can match only at the start, so this is a prefix check.
      EXPECT_EQ(e.printed().rfind("JSON error: ", 0), 0u) << e.printed();
    }
  }
  // Five albums were made above, and the broken one is still counted among them.
  EXPECT_EQ(list_albums(c).size(), 5u);
  delete_album(c, broken);
  EXPECT_EQ(list_albums(c).size(), 4u);

  // A rule of the deepest accepted shape still makes a statement SQLite takes.
  std::int64_t deep = create("smart", nested_all(63, R"({"kind":"Favorite"})"));
  // The 63 nested groups each have one member, so the result is that of the Favorite rule inside
  // them.
  EXPECT_EQ(evaluate_smart_album(c, deep, std::nullopt, std::nullopt).size(), 1u);
}

// A rule that would fail every evaluation is refused when it is stored,
// naming the rule and what is wrong with it; nothing is stored.
TEST(SmartRuleStore, MistakenRulesAreRefusedWhenTheAlbumIsMade) {
  LibraryDb lib;
  auto& c = lib.conn();
  struct Case {
    std::string rule;
    std::string error;  // the whole message
  };
  // The last row shows how a long rule is quoted: of 300 brackets the message keeps 200 and then
  // an ellipsis.
  const std::vector<Case> cases = {
      {R"({"value":"Nikon"})",
       R"(Invalid input: smart rule `{"value":"Nikon"}` does not parse: missing field `kind` in internally tagged )"
       R"(enum SmartRule)"},
      {R"({"kind":"Camera"})",
       R"(Invalid input: smart rule `{"kind":"Camera"}` does not parse: missing field `value` in struct variant )"
       R"(SmartRule::Camera)"},
      {R"({"kind":"Any","rules":[{"kind":"Blue"}]})",
       "Invalid input: smart rule `{\"kind\":\"Any\",\"rules\":[{\"kind\":\"Blue\"}]}` does not parse: "},
      {"not json at all", "Invalid input: smart rule `not json at all` does not parse: "},
      {std::string(300, '['), "Invalid input: smart rule `" + std::string(200, '[') + "\u2026` does not parse: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rule);
    try {
      create_album(c, "mistaken", std::string("smart"), k.rule, std::nullopt);
      ADD_FAILURE() << "stored";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), AppError::Kind::Invalid);
      // A trailing space marks an expected text that gives only the start of the message, leaving
      // the parser's own wording open. The other rows must match in full.
      if (k.error.back() == ' ')
        EXPECT_EQ(e.printed().rfind(k.error, 0), 0u) << e.printed();
      else
        EXPECT_EQ(e.printed(), k.error);
    }
  }
  // Checked after all the rows, so a single album left behind by one refusal fails here.
  EXPECT_TRUE(list_albums(c).empty());
}

}  // namespace
}  // namespace glimmerdeck::albums
