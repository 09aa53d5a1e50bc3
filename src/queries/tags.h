#pragma once
// Tags: named labels with an optional colour, optionally nested under a
// parent tag, and their assignment to photos.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::queries {

struct Tag {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::int64_t> parent_tag_id;
};

Json tag_json(const Tag& t);
Json tags_json(const std::vector<Tag>& tags);

// All tags by name (binary collation: upper case before lower case).
std::vector<Tag> list_tags(db::Connection& conn);
// Creates the tag unless one of that name exists; answers its id either way
// (an existing tag keeps its colour).
std::int64_t create_tag(db::Connection& conn, const std::string& name, const std::optional<std::string>& color);
// The tags of one photo, whatever their source; [] for an unknown photo.
std::vector<Tag> photo_tags(db::Connection& conn, std::int64_t photo_id);
// All or nothing over the list: the first failure rolls the whole list back.
void assign_tag(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int64_t tag_id);
void unassign_tag(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int64_t tag_id);
// Nests a tag under another (none detaches it).
void set_tag_parent(db::Connection& conn, std::int64_t tag_id, std::optional<std::int64_t> parent_tag_id);

}  // namespace glimmerdeck::queries
