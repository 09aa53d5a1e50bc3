#include "ai/search/keywords.h"

#include <array>

#include "core/error.h"
#include "db/rows.h"

namespace glimmerdeck::ai {
namespace {

// A trigram index yields nothing for fewer than three characters.
constexpr std::size_t kIndexedMinChars = 3;

// Each source as a scan of its table and as the same query narrowed to the
// rows its trigram index yields. The narrowed query keeps the scan's own
// test (the index folds case beyond ASCII, LIKE does not) and answers in the
// order the scan walks its table (by photo id, through the photo-id index),
// so a limit keeps the same photos.
struct SourceSql {
  KeywordSource source;
  const char* scan;
  const char* indexed;
};

constexpr std::array<SourceSql, 5> kSources{{
    {KeywordSource::Detections,
     "SELECT DISTINCT photo_id, MAX(confidence) FROM detections\n"
     "                 WHERE LOWER(label) LIKE ?1 GROUP BY photo_id LIMIT ?2",
     "SELECT DISTINCT photo_id, MAX(confidence) FROM detections\n"
     " WHERE id IN (SELECT rowid FROM detections_trgm WHERE label LIKE ?1)\n"
     "   AND LOWER(label) LIKE ?1 GROUP BY photo_id LIMIT ?2"},
    {KeywordSource::Ocr, "SELECT DISTINCT photo_id FROM ocr_text WHERE LOWER(text) LIKE ?1 LIMIT ?2",
     "SELECT DISTINCT photo_id FROM ocr_text\n"
     " WHERE id IN (SELECT rowid FROM ocr_text_trgm WHERE text LIKE ?1)\n"
     "   AND LOWER(text) LIKE ?1 ORDER BY photo_id LIMIT ?2"},
    {KeywordSource::Tags,
     "SELECT DISTINCT pt.photo_id FROM photo_tags pt\n"
     "                 JOIN tags t ON t.id = pt.tag_id\n"
     "                 WHERE LOWER(t.name) LIKE ?1 LIMIT ?2",
     "SELECT DISTINCT pt.photo_id FROM photo_tags pt\n"
     " JOIN tags t ON t.id = pt.tag_id\n"
     " WHERE t.id IN (SELECT rowid FROM tags_trgm WHERE name LIKE ?1)\n"
     "   AND LOWER(t.name) LIKE ?1 ORDER BY pt.photo_id LIMIT ?2"},
    {KeywordSource::Photos,
     "SELECT id FROM photos\n"
     "                 WHERE deleted_at IS NULL\n"
     "                   AND (LOWER(COALESCE(caption,'')) LIKE ?1\n"
     "                     OR LOWER(COALESCE(title,'')) LIKE ?1\n"
     "                     OR LOWER(filename) LIKE ?1)\n"
     "                 LIMIT ?2",
     "SELECT id FROM photos\n"
     " WHERE id IN (SELECT rowid FROM photos_trgm WHERE text LIKE ?1)\n"
     "   AND deleted_at IS NULL\n"
     "   AND (LOWER(COALESCE(caption,'')) LIKE ?1\n"
     "     OR LOWER(COALESCE(title,'')) LIKE ?1\n"
     "     OR LOWER(filename) LIKE ?1)\n"
     " ORDER BY id LIMIT ?2"},
    {KeywordSource::Persons,
     "SELECT DISTINCT f.photo_id FROM faces f\n"
     "                 JOIN persons p ON p.id = f.person_id\n"
     "                 WHERE p.name IS NOT NULL AND LOWER(p.name) LIKE ?1 LIMIT ?2",
     "SELECT DISTINCT f.photo_id FROM faces f\n"
     " JOIN persons p ON p.id = f.person_id\n"
     " WHERE p.id IN (SELECT rowid FROM persons_trgm WHERE name LIKE ?1)\n"
     "   AND p.name IS NOT NULL AND LOWER(p.name) LIKE ?1 ORDER BY f.photo_id LIMIT ?2"},
}};

std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<KeywordHit> keyword_matches(db::Connection& conn, const std::string& term, std::int64_t limit,
                                        KeywordLookup lookup) {
  std::vector<KeywordHit> hits;
  const bool indexed = lookup == KeywordLookup::Auto && utf8_chars(term) >= kIndexedMinChars;
  const std::string pattern = "%" + term + "%";
  for (const auto& src : kSources) {
    try {
      auto st = conn.prepare_cached(indexed ? src.indexed : src.scan);
      st->bind(1, pattern);
      st->bind(2, limit);
      db::each_readable_row(*st, [&] {
        KeywordHit hit{src.source, st->get_i64(0), std::nullopt};
        if (src.source == KeywordSource::Detections) {
          try {
            hit.confidence = st->opt_f64(1);
          } catch (const AppError&) {
          }
        }
        hits.push_back(hit);
      });
    } catch (const AppError&) {
    }
  }
  return hits;
}

}  // namespace glimmerdeck::ai
