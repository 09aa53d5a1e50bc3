#pragma once
// Readers of the photo listing records that arrive as JSON: PhotoFilter
// (14 fields) and PhotoCursor (captured_at, id), each given as an object or
// as a positional array of exactly its fields. Shared by every command and
// route that takes them. Failures throw ValueError with the reader's text.
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "queries/filter.h"
#include "queries/photo.h"

namespace glimmerdeck::commands {

queries::PhotoFilter read_photo_filter_value(const nlohmann::json& value);
queries::PhotoCursor read_photo_cursor_value(const nlohmann::json& value);

// From the JSON text of a request body.
queries::PhotoFilter read_photo_filter(std::string_view json_text);
queries::PhotoCursor read_photo_cursor(std::string_view json_text);

}  // namespace glimmerdeck::commands
