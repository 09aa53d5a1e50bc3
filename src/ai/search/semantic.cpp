/*
 * Finds photos for a typed query in two ways. The scored search adds up points from image
 * similarity and from keyword hits, for the query and its synonyms, then ranks the photos by their
 * total. The other search returns photo records in similarity order and turns to file names only
 * when similarity yields no ids. Both embed the query without holding the connection, and a failed
 * embedding costs only the similarity part.
 */
#include "ai/search/semantic.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "ai/clip/encoders.h"
#include "ai/clip/index.h"
#include "ai/clip/unicode_text.h"
#include "ai/registry/models.h"
#include "ai/search/keywords.h"
#include "core/error.h"
#include "core/models_dir.h"
#include "db/rows.h"
#include "queries/file_lock.h"

namespace glimmerdeck::ai {
namespace {

// `by` must not be zero, since it divides. For k = 2^63 and by = 2 the bound is 2^63 - 1, so the
// answer is the maximum instead of a product wrapped to 0.
std::uint64_t saturating_mul(std::uint64_t k, std::uint64_t by) {
  return k > std::numeric_limits<std::uint64_t>::max() / by ? std::numeric_limits<std::uint64_t>::max() : k * by;
}

// Without the cap a large value would turn negative in the cast, and SQLite reads a negative LIMIT
// as no limit.
std::int64_t as_sql_limit(std::uint64_t v) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Entries work one way, from key to terms: "dog" brings in "puppy", but "puppy" has no entry of
// its own. Keys must be lower case, as the query is lowered before the lookup.
const std::vector<QuerySynonym>& query_synonyms() {
  static const std::vector<QuerySynonym> table{
      {"baby", {"infant", "newborn", "toddler"}},
      {"infant", {"baby", "newborn"}},
      {"kid", {"kids", "child", "children", "toddler"}},
      {"kids", {"child", "children", "toddler"}},
      {"child", {"kids", "children", "toddler", "baby"}},
      {"dog", {"puppy"}},
      {"cat", {"kitten"}},
      {"car", {"truck", "vehicle"}},
      {"family", {"parents", "children", "kids"}},
      {"food", {"meal", "cake", "pizza", "sandwich"}},
      {"party", {"birthday", "celebration", "festival"}},
      {"vacation", {"travel", "beach", "mountain"}},
  };
  return table;
}

// A key matches anywhere in the query, and added terms are not expanded further. "kids" holds both
// "kid" and "kids", which gives child, children, kids and toddler once duplicates are gone; a
// repeated term would score its photos twice. Sorting moves the query from the front, so the
// caller finds it again by comparing.
std::vector<std::string> expand_query_terms(const std::string& q) {
  std::vector<std::string> terms{q};
  for (const auto& entry : query_synonyms())
    if (q.find(entry.key) != std::string::npos)
      for (auto t : entry.terms) terms.emplace_back(t);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

std::vector<std::pair<std::int64_t, float>> semantic_search(db::SharedConnection& db, std::string_view query,
                                                            std::uint64_t k) {
  std::unordered_map<std::int64_t, float> scores;
  std::vector<std::int64_t> order;  // first-match order keeps the sort's input stable
  auto add = [&](std::int64_t photo, float points) {
    auto [it, inserted] = scores.try_emplace(photo, 0.0f);
    if (inserted) order.push_back(photo);
    it->second += points;
  };

  std::optional<std::filesystem::path> models_dir;
  bool has_embeddings = false;
  {
    auto conn = db.lock();
    models_dir = configured_models_dir(*conn);
  }
  {
    // With no stored embeddings the text encoder need not run at all.
    auto conn = db.lock();
    try {
      auto st = conn->prepare_cached("SELECT 1 FROM clip_embeddings LIMIT 1");
      has_embeddings = st->step();
    } catch (const AppError&) {
    }
  }
  if (has_embeddings) {
    std::optional<std::vector<float>> vec;
    try {
      vec = embed_text_clip(query, models_dir);
    } catch (const AppError&) {
    }
    if (vec) {
      {
        auto conn = db.lock();
        try {
          ensure_clip_index(*conn);
        } catch (const AppError&) {
        }
      }
      // Twice k candidates are taken so that a photo beyond the first k can still rise through
      // keyword points. A similarity of 0.3 gives 3.0 points, as much as a person's name.
      for (const auto& [photo, s] : clip_index_search(*vec, saturating_mul(k, 2))) add(photo, 10.0f * s);
    }
  }

  const std::string q = clip::lower_text(clip::trim_text(query));
  if (!q.empty()) {
    const std::int64_t limit = as_sql_limit(saturating_mul(k, 4));
    const auto terms = expand_query_terms(q);
    auto conn = db.lock();
    for (const auto& t : terms) {
      // A synonym's hit weighs 0.3 less than the query's own. For "dog", a detection at 0.9 gives
      // 2.9 and a tag 2.5; a "puppy" tag on the same photo adds 2.2, for a total of 7.6.
      const float w = t == q ? 0.0f : -0.3f;
      for (const KeywordHit& hit : keyword_matches(*conn, t, limit)) {
        switch (hit.source) {
          case KeywordSource::Detections:
            add(hit.photo_id, static_cast<float>(hit.confidence.value_or(0.7)) + 2.0f + w);
            break;
          case KeywordSource::Ocr: add(hit.photo_id, 1.5f + w); break;
          case KeywordSource::Tags: add(hit.photo_id, 2.5f + w); break;
          case KeywordSource::Photos: add(hit.photo_id, 1.0f + w); break;
          case KeywordSource::Persons: add(hit.photo_id, 3.0f + w); break;
        }
      }
    }
  }

  std::vector<std::pair<std::int64_t, float>> out;
  out.reserve(order.size());
  for (std::int64_t photo : order) out.emplace_back(photo, scores[photo]);
  // Photos with equal scores stay in first-match order: similarity hits first, then keyword hits
  // term by term.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > k) out.resize(static_cast<std::size_t>(k));
  return out;
}

Json semantic_search_json(const std::vector<std::pair<std::int64_t, float>>& results) {
  return json_array(results, [](const auto& r) { return Json::array({r.first, float_json(r.second)}); });
}

std::vector<queries::PhotoMini> search_photos_semantic(db::SharedConnection& db, std::string_view query,
                                                       std::int32_t limit) {
  return search_photos_semantic(db, query, limit, core::models_dir_global());
}

std::vector<queries::PhotoMini> search_photos_semantic(db::SharedConnection& db, std::string_view query,
                                                       std::int32_t limit,
                                                       const std::optional<std::filesystem::path>& models_dir) {
  std::vector<queries::PhotoMini> out;
  const std::string q = clip::trim_text(query);
  if (q.empty()) return out;
  // A limit of 0 or less becomes 1, and 5000 becomes 200.
  const std::int32_t n = std::clamp<std::int32_t>(limit, 1, 200);

  std::vector<std::int64_t> ids;
  if (models_dir) {
    try {
      const auto vec = embed_text_clip(q, models_dir);
      for (const auto& [photo, s] : clip_index_search(vec, static_cast<std::uint64_t>(n))) ids.push_back(photo);
    } catch (const AppError&) {
    }
  }
  // Taken only now, so other users of the connection do not wait for the embedding.
  auto conn = db.lock();
  if (!ids.empty()) {
    std::string sql = "SELECT " + queries::photo_select_sql("photos") + " FROM photos WHERE id IN (";
    // The SQL depends only on the number of ids, so the cached statement can serve other queries
    // with the same count.
    for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ",?" : "?";
    // Locked photos are never served to peers.
    sql += ") AND deleted_at IS NULL AND locked = 0";
    auto st = conn->prepare_cached(sql);
    for (std::size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
    // IN does not return rows in the order of its list, so they are collected by id and put back
    // into similarity order below.
    std::unordered_map<std::int64_t, queries::PhotoMini> found;
    const queries::PhotoColumns cols(*st);
    db::each_readable_row(*st, [&] {
      auto mini = queries::map_photo_mini_row(*st, cols);
      found.emplace(mini.id, std::move(mini));
    }, db::StepFailure::Throws);
    // Ids that the filter dropped are passed over. The list may thus be shorter than n, or empty,
    // without turning to file names.
    for (std::int64_t id : ids)
      if (auto it = found.find(id); it != found.end()) out.push_back(std::move(it->second));
    return out;
  }
  auto st = conn->prepare_cached(
      "SELECT " + queries::photo_select_sql("photos") + " FROM photos WHERE deleted_at IS NULL AND locked = 0 AND filename LIKE ?1\n"
      "         ORDER BY captured_at DESC LIMIT ?2");
  // A % or _ in the query acts as a wildcard here. The query is not lowered, as LIKE already
  // ignores the case of ASCII letters.
  st->bind(1, "%" + q + "%");
  st->bind(2, static_cast<std::int64_t>(n));
  const queries::PhotoColumns cols(*st);
  db::each_readable_row(*st, [&] { out.push_back(queries::map_photo_mini_row(*st, cols)); },
                        db::StepFailure::Throws);
  return out;
}

}  // namespace glimmerdeck::ai
