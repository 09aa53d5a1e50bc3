#pragma once
// Automatic tags from object detections: each confident label becomes an
// 'ai' tag assigned to the photo, and the label's category becomes its
// parent tag (unless it has one) and is assigned too. Plus the AI tag
// commands' reads and the removal of one assignment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::ai {

// The category tag of a class name, none for labels outside the table.
std::optional<std::string_view> category_for_label(std::string_view label);

// The tag's id (created as 'ai' when missing); 0 when it cannot be found
// even after the insert. Throws Db when the insert fails.
std::int64_t ensure_ai_tag(db::Connection& conn, const std::string& name);

// Tags the photo from its detections above 0.5. The caller holds the main
// connection's lock. Answers the labels tagged; throws Db.
std::size_t auto_tag_from_detections(db::Connection& conn, std::int64_t photo_id);

Json photo_tags_json(db::Connection& conn, std::int64_t photo_id);           // ai_photo_tags
Json list_ai_tags_json(db::Connection& conn);                               // ai_list_ai_tags
std::vector<std::int64_t> photos_with_tag(db::Connection& conn, std::int64_t tag_id);  // ai_photos_with_tag
void remove_ai_tag(db::Connection& conn, std::int64_t photo_id, std::int64_t tag_id);  // ai_remove_ai_tag

}  // namespace glimmerdeck::ai
