/*
 * Finds photos by file name alone: the trimmed query becomes one LIKE pattern, run against the
 * rows outside the trash.
 */
#include "ai/search/semantic_search.h"

#include <algorithm>

#include "util/text.h"

namespace glimmerdeck::ai {

std::vector<queries::PhotoMini> search_photos_semantic(const db::DbHandle& db, std::string_view query, std::int32_t k) {
  std::string q = util::trim(query);
  std::vector<queries::PhotoMini> out;
  if (q.empty()) return out;
  std::int64_t limit = std::clamp<std::int32_t>(k, 1, 200);
  // The query is matched literally: LIKE's wildcards in it are escaped.
  std::string pattern = "%";
  for (char c : q) {
    // The backslash is escaped as well because it is the ESCAPE character itself: the query 50%_a
    // becomes %50\%\_a%, where the two outer signs are the wildcards.
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  auto conn = db->lock();
  auto st = conn->prepare(
      "SELECT * FROM photos WHERE deleted_at IS NULL AND filename LIKE ?1 ESCAPE '\\' "
      "ORDER BY captured_at IS NULL, captured_at DESC, id DESC LIMIT ?2");
  st.bind(1, pattern);
  st.bind(2, limit);
  queries::PhotoColumns cols(st);
  while (st.step()) out.push_back(queries::map_photo_mini_row(st, cols));
  return out;
}

}  // namespace glimmerdeck::ai
