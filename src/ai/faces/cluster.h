#pragma once
// Face clustering: density-based grouping of the unconfirmed faces' embeddings
// by cosine similarity, and turning each group seen in enough photos into a
// new unnamed person. Runs on the main connection, which the caller holds.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace glimmerdeck::ai {

inline constexpr float kClusterThresholdMin = 0.62f;
inline constexpr float kClusterThresholdMax = 0.75f;
inline constexpr float kClusterThresholdDefault = 0.55f;
inline constexpr std::size_t kCoreNeighbours = 5;
inline constexpr std::size_t kMinClusterPhotos = 10;

// Raised to 0.62, lowered to 0.75; NaN gives 0.62.
float clamp_cluster_threshold(float threshold);

// The labelling of one run: label[i] is the cluster of face i or -1.
struct DbscanResult {
  std::vector<std::int32_t> label;
  std::size_t core_count = 0;
  std::int32_t clusters = 0;
};

// Neighbours are the faces whose dot product (vectors zero-padded to the
// longest length, each pair summed in index order) reaches `threshold`; a
// face with at least 5 neighbours is core; clusters grow from core faces in
// index order and a border face joins the first cluster that reaches it.
// Runs on the data-parallel pool; memory stays linear in the face count.
DbscanResult dbscan_faces(const std::vector<std::vector<float>>& embeddings, float threshold);

// Which similarity kernel this machine runs ("avx2-fma" or "portable"), and a
// switch that forces the portable one (for measurements).
std::string_view similarity_kernel_name();
void force_portable_similarity_kernel(bool portable);

// Rebuilds every unconfirmed assignment (in one transaction): unconfirmed
// faces lose their person, persons without a confirmed face go, groups seen
// in at least 10 photos become new persons, persons left without faces go.
// Returns the number of faces assigned. Throws Db; a failure changes nothing.
std::uint64_t cluster_faces(db::Connection& conn, float threshold);

// cluster_faces with the setting `ai.face_cluster_threshold` (0.55 when the
// setting is missing, unreadable or not a number).
std::uint64_t recluster_faces_from_settings(db::Connection& conn);

}  // namespace glimmerdeck::ai
