#pragma once
// Free-text photo search: the image side (the query's CLIP text embedding
// against the image index) plus a keyword side over detections, recognised
// text, tags, captions/titles/file names and person names, with a few
// built-in synonyms. And the LAN search, image side with a file-name fallback.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "queries/photo.h"
#include "util/json.h"

namespace glimmerdeck::ai {

struct QuerySynonym {
  std::string_view key;
  std::vector<std::string_view> terms;
};
const std::vector<QuerySynonym>& query_synonyms();

// q and the expansion terms of every key found in q as a byte substring,
// sorted in byte order without repeats.
std::vector<std::string> expand_query_terms(const std::string& q);

// ai_semantic_search: at most k (photo id, score) pairs, best first. Every
// database, encoder and index failure only removes its own contribution.
// Locks `db` in short sections; runs the text encoder without it.
std::vector<std::pair<std::int64_t, float>> semantic_search(db::SharedConnection& db, std::string_view query,
                                                            std::uint64_t k);
Json semantic_search_json(const std::vector<std::pair<std::int64_t, float>>& results);

// The LAN route's search, with the models folder fixed at start-up (the
// setting is not read and the index is not built here). Never answers a photo in the trash or marked
// locked. Throws Db when the photo query fails.
std::vector<queries::PhotoMini> search_photos_semantic(db::SharedConnection& db, std::string_view query,
                                                       std::int32_t limit);
// The same with an explicit models folder (tests).
std::vector<queries::PhotoMini> search_photos_semantic(db::SharedConnection& db, std::string_view query,
                                                       std::int32_t limit,
                                                       const std::optional<std::filesystem::path>& models_dir);

}  // namespace glimmerdeck::ai
