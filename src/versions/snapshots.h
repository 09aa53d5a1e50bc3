#pragma once
// Named save points of a photo's edit: copies of an edit text stored beside
// the photo. They never change the photo's edit stack. The caller holds the
// main connection's mutex; database failures throw AppError::Db.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::versions {

struct EditSnapshot {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::string name;
  std::string params_json;
  std::string created_at;
  bool operator==(const EditSnapshot&) const = default;
};

Json edit_snapshot_json(const EditSnapshot& s);
Json edit_snapshots_json(const std::vector<EditSnapshot>& list);

// Stores the text unchanged once it reads as an edit record
// (editor::require_storable_edit_params: AppError Invalid, nothing stored);
// answers the new snapshot's id.
std::int64_t snapshot_save(db::Connection& conn, std::int64_t photo_id, std::string_view name,
                           std::string_view params_json);

// Newest first; snapshots of one second newest id first. Unreadable rows are
// left out; only a failure to prepare or bind throws.
std::vector<EditSnapshot> snapshot_list(db::Connection& conn, std::int64_t photo_id);

// Deleting an id that names no snapshot is not an error.
void snapshot_delete(db::Connection& conn, std::int64_t id);

}  // namespace glimmerdeck::versions
