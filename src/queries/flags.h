#pragma once
// Per-photo marks: favourite, hidden, colour label, star rating and the
// pick/reject flag. Plain column updates; an unknown id changes nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::queries {

// Stars are kept within 0..5; a flag keeps only the sign (-1, 0, 1).
std::int32_t clamp_rating(std::int32_t rating);
std::int32_t flag_sign(std::int32_t flag);

void set_favorite(db::Connection& conn, std::int64_t photo_id, bool value);
void set_hidden(db::Connection& conn, std::int64_t photo_id, bool value);
// None clears the label; any number is stored as given.
void set_color_label(db::Connection& conn, std::int64_t photo_id, std::optional<std::int32_t> value);
// Statement by statement: the first failure stops, earlier photos keep the
// new value.
void set_rating(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int32_t rating);
void set_flag(db::Connection& conn, const std::vector<std::int64_t>& photo_ids, std::int32_t flag);

}  // namespace glimmerdeck::queries
