#pragma once
// Edit presets: named, reusable edit texts. The 13 built-in rows come with
// the schema and can be neither renamed nor deleted; user presets can. The
// caller holds the main connection's mutex; database failures (a name that
// is taken included) throw AppError::Db.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "util/json.h"

namespace glimmerdeck::presets {

struct EditPreset {
  std::int64_t id = 0;
  std::string uuid;
  std::string name;
  std::optional<std::string> category;
  std::string params_json;
  bool is_builtin = false;
  std::string created_at;
  bool operator==(const EditPreset&) const = default;
};

Json edit_preset_json(const EditPreset& p);
Json edit_presets_json(const std::vector<EditPreset>& list);

// Built-ins first, then by category (none first) and name, byte order.
// Unreadable rows are left out; only a failure to prepare throws.
std::vector<EditPreset> preset_list(db::Connection& conn);

// A user preset with a fresh UUID; the text is stored unchanged once it
// reads as an edit record (editor::require_storable_edit_params: AppError
// Invalid, nothing stored). Answers its id.
std::int64_t preset_create(db::Connection& conn, std::string_view name, const std::optional<std::string>& category,
                           std::string_view params_json);

// No effect on a built-in preset or an unknown id.
void preset_rename(db::Connection& conn, std::int64_t id, std::string_view name);
void preset_delete(db::Connection& conn, std::int64_t id);

}  // namespace glimmerdeck::presets
