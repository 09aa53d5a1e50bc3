#include "ai/search/keywords.h"

#include <array>
#include <cmath>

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
//
// The indexed query narrows by `@`: the term as a phrase of the trigram index
// (it matches every row that holds the term in any case, a superset of what
// LIKE keeps, without reading the rows' text), or, for a term with LIKE
// wildcards, which have no phrase form, the index's own LIKE.
//
// A source over one table (`walked` set) may still be answered by the scan:
// the scan stops at its `limit`-th photo, so for a term most rows hold it
// reads fewer rows than the index yields (see scan_is_cheaper).
struct SourceSql {
  KeywordSource source;
  const char* scan;
  const char* indexed;
  const char* trigram_table;
  const char* trigram_column;
  const char* walked;  // the scanned table, or nullptr for a join
};

constexpr std::array<SourceSql, 5> kSources{{
    {KeywordSource::Detections,
     "SELECT DISTINCT photo_id, MAX(confidence) FROM detections\n"
     "                 WHERE LOWER(label) LIKE ?1 GROUP BY photo_id LIMIT ?2",
     "SELECT DISTINCT photo_id, MAX(confidence) FROM detections\n"
     " WHERE id IN (SELECT rowid FROM detections_trgm WHERE @)\n"
     "   AND LOWER(label) LIKE ?1 GROUP BY photo_id LIMIT ?2",
     "detections_trgm", "label", "detections"},
    {KeywordSource::Ocr, "SELECT DISTINCT photo_id FROM ocr_text WHERE LOWER(text) LIKE ?1 LIMIT ?2",
     "SELECT DISTINCT photo_id FROM ocr_text\n"
     " WHERE id IN (SELECT rowid FROM ocr_text_trgm WHERE @)\n"
     "   AND LOWER(text) LIKE ?1 ORDER BY photo_id LIMIT ?2",
     "ocr_text_trgm", "text", "ocr_text"},
    {KeywordSource::Tags,
     "SELECT DISTINCT pt.photo_id FROM photo_tags pt\n"
     "                 JOIN tags t ON t.id = pt.tag_id\n"
     "                 WHERE LOWER(t.name) LIKE ?1 LIMIT ?2",
     "SELECT DISTINCT pt.photo_id FROM photo_tags pt\n"
     " JOIN tags t ON t.id = pt.tag_id\n"
     " WHERE t.id IN (SELECT rowid FROM tags_trgm WHERE @)\n"
     "   AND LOWER(t.name) LIKE ?1 ORDER BY pt.photo_id LIMIT ?2",
     "tags_trgm", "name", nullptr},
    {KeywordSource::Photos,
     "SELECT id FROM photos\n"
     "                 WHERE deleted_at IS NULL\n"
     "                   AND (LOWER(COALESCE(caption,'')) LIKE ?1\n"
     "                     OR LOWER(COALESCE(title,'')) LIKE ?1\n"
     "                     OR LOWER(filename) LIKE ?1)\n"
     "                 LIMIT ?2",
     "SELECT id FROM photos\n"
     " WHERE id IN (SELECT rowid FROM photos_trgm WHERE @)\n"
     "   AND deleted_at IS NULL\n"
     "   AND (LOWER(COALESCE(caption,'')) LIKE ?1\n"
     "     OR LOWER(COALESCE(title,'')) LIKE ?1\n"
     "     OR LOWER(filename) LIKE ?1)\n"
     " ORDER BY id LIMIT ?2",
     "photos_trgm", "text", "photos"},
    {KeywordSource::Persons,
     "SELECT DISTINCT f.photo_id FROM faces f\n"
     "                 JOIN persons p ON p.id = f.person_id\n"
     "                 WHERE p.name IS NOT NULL AND LOWER(p.name) LIKE ?1 LIMIT ?2",
     "SELECT DISTINCT f.photo_id FROM faces f\n"
     " JOIN persons p ON p.id = f.person_id\n"
     " WHERE p.id IN (SELECT rowid FROM persons_trgm WHERE @)\n"
     "   AND p.name IS NOT NULL AND LOWER(p.name) LIKE ?1 ORDER BY f.photo_id LIMIT ?2",
     "persons_trgm", "name", nullptr},
}};

std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool has_like_wildcards(const std::string& term) { return term.find_first_of("%_") != std::string::npos; }

// The term as one FTS5 phrase: quoted, its quotes doubled.
std::string as_phrase(const std::string& term) {
  std::string out = "\"";
  for (char ch : term) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string replace_marker(std::string sql, const std::string& filter) {
  return sql.replace(sql.find('@'), 1, filter);
}

// A row the indexed query yields costs it a lookup, a place in the IN list
// and a sort; a row the scan reads costs one step. Measured on a library of
// 100,000 photos, the yielded row costs about three read ones.
constexpr double kYieldedRowCost = 3.0;

// Whether scanning `src`'s table in its order reads fewer rows than the
// index would yield. With `hits` of `rows` rows holding the term, the scan
// reads about limit * rows / hits rows before its `limit`-th match; the
// index yields all `hits`. Counting stops as soon as the answer is known.
bool scan_is_cheaper(db::Connection& conn, const SourceSql& src, const std::string& phrase, std::int64_t limit) {
  if (!src.walked || limit <= 0) return false;
  try {
    const auto rows = static_cast<double>(
        conn.query_i64("SELECT COALESCE(MAX(rowid), 0) FROM " + std::string(src.walked)));
    // From this many hits on, hits * hits * kYieldedRowCost passes limit * rows.
    const double enough = std::sqrt(static_cast<double>(limit) * rows / kYieldedRowCost) + 1.0;
    const std::string trigram = src.trigram_table;
    const std::int64_t hits =
        conn.query_i64("SELECT COUNT(*) FROM (SELECT 1 FROM " + trigram + " WHERE " + trigram + " MATCH ?1 LIMIT ?2)",
                       phrase, static_cast<std::int64_t>(std::ceil(enough)));
    return static_cast<double>(hits) >= enough;
  } catch (const AppError&) {
    return false;  // the index's own answer stands
  }
}

}  // namespace

std::vector<KeywordHit> keyword_matches(db::Connection& conn, const std::string& term, std::int64_t limit,
                                        KeywordLookup lookup) {
  std::vector<KeywordHit> hits;
  const bool indexed = lookup != KeywordLookup::Scan && utf8_chars(term) >= kIndexedMinChars;
  const bool as_match = indexed && !has_like_wildcards(term);
  const std::string pattern = "%" + term + "%";
  const std::string phrase = as_phrase(term);
  for (const auto& src : kSources) {
    try {
      bool use_index = indexed;
      if (use_index && as_match && lookup == KeywordLookup::Auto) use_index = !scan_is_cheaper(conn, src, phrase, limit);
      std::string sql = src.scan;
      if (use_index)
        sql = replace_marker(src.indexed, as_match ? std::string(src.trigram_table) + " MATCH ?3"
                                                   : std::string(src.trigram_column) + " LIKE ?1");
      auto st = conn.prepare_cached(sql);
      st->bind(1, pattern);
      st->bind(2, limit);
      if (use_index && as_match) st->bind(3, phrase);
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
