#pragma once
// Virtual copies: a second catalogue row for the same file, pointing at its
// parent, starting from the parent's current edit and keeping an edit stack
// of its own. The caller holds the main connection's mutex.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "queries/photo.h"

namespace glimmerdeck::versions {

// The label of a copy made without one.
inline constexpr std::string_view kDefaultCopyLabel = "Copy";

// Makes a copy of photo `photo_id` and answers its id. The copy repeats the
// parent's catalogue fields (library, path, hash, size, dimensions, kinds),
// inherits its `hidden`, `locked` and `decoy_visible`, starts unrotated and
// holds the parent's current edit text as its version 1. The row and its
// version are written in one transaction: a failure leaves nothing.
// Throws NotFound "photo {id}" for an unknown id, Db for a parent whose
// library, path, file name or size cannot be read, and Db for write failures.
std::int64_t virtual_copy_create(db::Connection& conn, std::int64_t photo_id, const std::optional<std::string>& label);

// Direct copies of the photo that are not in the trash, in the database's
// order. Rows the photo mapper cannot read are left out; only a failure to
// prepare or bind throws.
std::vector<queries::Photo> virtual_copy_list(db::Connection& conn, std::int64_t photo_id);

}  // namespace glimmerdeck::versions
