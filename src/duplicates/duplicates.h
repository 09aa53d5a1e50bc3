#pragma once
// Duplicate groups: photos that share a content hash (exact) and photos whose
// perceptual hashes lie within a Hamming distance of one another through a
// chain of near pairs (similar). Reads the library and writes nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "queries/photo.h"
#include "util/json.h"

namespace glimmerdeck::duplicates {

struct DuplicateGroup {
  std::string kind;  // "exact" or "similar"
  // exact: the shared sha256; similar: "p-" and the id of the group's root photo.
  std::string hash;
  std::vector<queries::Photo> photos;
  // The members' sizes summed, minus the largest.
  std::int64_t wasted_bytes = 0;
};

using PerceptualHash = std::array<std::uint8_t, 32>;

// The 32 bytes of a stored perceptual hash text, or none unless the text is
// strict padded base64 of exactly 32 bytes.
std::optional<PerceptualHash> decode_phash(std::string_view text);

// Every exact group, then every similar group at Hamming distance at most
// `similarity` (photos in an exact group take no part in the similar pass),
// sorted by wasted_bytes, largest first, ties in that order. Photos in the
// trash and virtual copies take no part. Deterministic for a given library.
// Throws AppError Db when a query fails; unreadable rows and undecodable
// hashes are passed over.
std::vector<DuplicateGroup> find_duplicates(db::Connection& conn, std::uint32_t similarity);

// Wasted bytes of a member list: the sum of the sizes minus the largest,
// saturating rather than overflowing on absurd sizes.
std::int64_t wasted_bytes(const std::vector<queries::Photo>& photos);

Json duplicate_group_json(const DuplicateGroup& g);
Json duplicate_groups_json(const std::vector<DuplicateGroup>& groups);

}  // namespace glimmerdeck::duplicates
