// The keyword side of the semantic search answers the same photos, in the
// same order, through the trigram indexes as through a scan of the tables,
// after the tables have been written, changed and pruned; and so does the
// automatic choice, which scans for a term most rows hold ("bulk", at the
// smaller limit).
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ai/search/keywords.h"
#include "ai_fixture.h"

namespace glimmerdeck::ai {
namespace {

using Hits = std::vector<std::tuple<int, std::int64_t, double>>;

Hits flat(const std::vector<KeywordHit>& hits) {
  Hits out;
  for (const auto& h : hits) out.emplace_back(static_cast<int>(h.source), h.photo_id, h.confidence.value_or(-1));
  return out;
}

TEST(KeywordIndex, SameMatchesAsTheScan) {
  testkit::AiDb db;
  std::vector<std::int64_t> p;
  for (const char* name : {"/l/Dog_park.JPG", "/l/hotdog.png", "/l/École.jpg", "/l/ÉCOLE2.jpg", "/l/straße.jpg",
                           "/l/100%_pure.jpg", "/l/a_b_c.jpg", "/l/plain.jpg", "/l/dog-trash.jpg", "/l/gone.jpg"})
    p.push_back(db.add_photo(name));
  for (int i = 0; i < 12; ++i) p.push_back(db.add_photo("/l/bulk" + std::to_string(i) + ".jpg"));
  auto id = [&](std::size_t i) { return std::to_string(p[i]); };
  {
    auto c = db.db().lock();
    c->execute_batch(
        "UPDATE photos SET caption = 'Sunset over DOGS' WHERE id = " + id(7) + ";"
        "UPDATE photos SET title = 'Café Noir' WHERE id = " + id(3) + ";"
        "UPDATE photos SET deleted_at = '2024-01-01' WHERE id = " + id(8) + ";"
        "INSERT INTO detections (photo_id, label, bbox, confidence) VALUES"
        " (" + id(0) + ", 'dog', '[0]', 0.9), (" + id(0) + ", 'Hot Dog', '[1]', 0.4),"
        " (" + id(1) + ", 'cat', '[0]', 0.8), (" + id(2) + ", 'ÉLAN', '[0]', 0.5), (" + id(9) + ", 'dog', '[0]', 0.3);"
        "INSERT INTO ocr_text (photo_id, text) VALUES (" + id(1) + ", 'Hot DOG stand'), (" + id(4) +
        ", 'Straße 5'), (" + id(2) + ", 'ÉCOLE PRIMAIRE'), (" + id(3) + ", 'école'), (" + id(9) + ", 'dog gone');"
        "INSERT INTO tags (name) VALUES ('dogs'), ('Puppy'), ('Été'), ('a%b'), ('dog days');"
        "INSERT INTO persons (uuid, name) VALUES ('u1', 'Joanne'), ('u2', 'ÉMILE'), ('u3', NULL), ('u4', 'émile');"
        "INSERT INTO faces (photo_id, bbox, confidence, person_id) VALUES (" + id(5) + ", '[0]', 1, 1), (" +
        id(6) + ", '[0]', 1, 2), (" + id(7) + ", '[0]', 1, 3), (" + id(4) + ", '[0]', 1, 4);");
    auto tag = c->prepare("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, ?2)");
    for (std::size_t i = 10; i < p.size(); ++i) {
      tag.reset();
      tag.bind_all(p[i], 1);  // more "dogs" than the smaller limit below
      tag.exec();
    }
    c->execute("INSERT INTO photo_tags (photo_id, tag_id) VALUES (?1, 2), (?2, 3), (?3, 4), (?4, 5), (?5, 5)", p[1],
               p[2], p[6], p[0], p[3]);
    // Changes after the rows were indexed: renames, deletes (directly, by
    // cascade and by a REPLACE conflict) and a re-used id.
    c->execute_batch(
        "UPDATE tags SET name = 'Kitten' WHERE name = 'Puppy';"
        "DELETE FROM detections WHERE label = 'cat';"
        "UPDATE photos SET filename = 'renamed-dog.jpg' WHERE id = " + id(5) + ";"
        "UPDATE photos SET caption = NULL WHERE id = " + id(7) + ";"
        "UPDATE persons SET name = 'Dogbert' WHERE uuid = 'u1';"
        "DELETE FROM photos WHERE id = " + id(9) + ";"
        "INSERT OR REPLACE INTO tags (id, name) VALUES (3, 'Hot dogs');"
        "UPDATE ocr_text SET text = 'Doggone' WHERE text = 'école';");
  }

  const std::vector<std::string> terms{
      "dog",  "dogs", "hot dog", "dog stand", "école", "ecole", "élan", "straße", "strasse", "d_g", "100%",
      "a%b",  "%",    "a_b",     "kitten",    "puppy", "été",   "émile", "café",  "dogbert", "renamed",
      "sunset", "og", "do",      "x",         "gone", "doggone", "no such text", "bulk", "Bulk", "say \"hi\""};
  auto c = db.db().lock();
  ASSERT_GT(c->query_i64("SELECT COUNT(*) FROM photos_trgm"), 0);
  bool some_found = false;
  for (const std::int64_t limit : {3, 1000}) {
    for (const auto& t : terms) {
      const Hits scanned = flat(keyword_matches(*c, t, limit, KeywordLookup::Scan));
      EXPECT_EQ(flat(keyword_matches(*c, t, limit)), scanned) << "term \"" << t << "\", limit " << limit;
      EXPECT_EQ(flat(keyword_matches(*c, t, limit, KeywordLookup::Index)), scanned)
          << "term \"" << t << "\", limit " << limit;
      some_found = some_found || !scanned.empty();
    }
  }
  EXPECT_TRUE(some_found);
}

}  // namespace
}  // namespace glimmerdeck::ai
