#pragma once
// The keyword side of the semantic search: which photos a term matches as a
// substring (SQL LIKE '%term%', ASCII letters in any case) in detection
// labels, recognised text, tag names, captions/titles/file names and person
// names. Terms of three or more characters are looked up in the trigram
// indexes that mirror those columns, unless most rows hold the term and the
// scan reaches its limit sooner; shorter ones, which a trigram index cannot
// narrow, scan the tables. Every way gives the same photos.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::ai {

enum class KeywordSource { Detections, Ocr, Tags, Photos, Persons };

struct KeywordHit {
  KeywordSource source;
  std::int64_t photo_id;
  std::optional<double> confidence;  // detections: the photo's best confidence for the label
};

enum class KeywordLookup { Auto, Scan, Index };

// At most `limit` photos per source for `term` (already trimmed and
// lowered; its % and _ act as LIKE wildcards), sources in the order above,
// photos in each source's row order. A source whose query fails adds
// nothing. `lookup` Scan skips the indexes, Index always takes them where
// the term is long enough (tests compare the three). The caller
// holds the connection.
std::vector<KeywordHit> keyword_matches(db::Connection& conn, const std::string& term, std::int64_t limit,
                                        KeywordLookup lookup = KeywordLookup::Auto);

}  // namespace glimmerdeck::ai
