/*
 * Rebuilds the automatic person assignments from face embeddings. The unverified embeddings are
 * loaded in id order, labelled by dbscan_faces, gathered into groups and written back as persons;
 * a position means the same face in the rows, the embeddings and the labels. Loading happens
 * before the transaction opens, while clearing, clustering and inserting happen inside it. The
 * settings entry point only picks the threshold and hands over.
 */
#include "ai/faces/cluster.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/faces/persons.h"
#include "core/error.h"
#include "core/logging.h"
#include "db/rows.h"
#include "util/text.h"

namespace glimmerdeck::ai {

namespace {

auto log() { return core::logger("glimmerdeck_lib::ai::faces"); }

struct FaceRow {
  std::int64_t id = 0;
  std::int64_t photo_id = 0;
  std::vector<float> embedding;
};

// The whole text as a float; none for anything else.
std::optional<float> parse_whole_float(std::string_view text) {
  // A leading '+' is accepted once; from_chars does not take it itself.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  float value = 0.0f;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "0.7x", and from_chars itself refuses leading
  // blanks. It does accept "nan" and "inf", which the clamp later turns into 0.62 and 0.75.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

float clamp_cluster_threshold(float threshold) {
  // NaN compares false with both limits and would otherwise pass through unchanged.
  if (std::isnan(threshold)) return kClusterThresholdMin;
  if (threshold < kClusterThresholdMin) return kClusterThresholdMin;
  if (threshold > kClusterThresholdMax) return kClusterThresholdMax;
  return threshold;
}

std::uint64_t cluster_faces(db::Connection& conn, float threshold) {
  const float t = clamp_cluster_threshold(threshold);
  auto logger = log();

  std::vector<FaceRow> rows;
  {
    auto st = conn.prepare("SELECT id, photo_id, embedding FROM faces WHERE embedding IS NOT NULL AND verified = 0 "
                           "ORDER BY id");
    db::each_readable_row(st, [&] {
      if (st.column_type(2) != 4 /* SQLITE_BLOB */) return;
      auto blob = st.get_blob(2);
      if (blob.empty()) return;
      rows.push_back({st.get_i64(0), st.get_i64(1), decode_embedding(blob)});
    });
  }
  // Returning before the transaction leaves existing persons and assignments untouched when there
  // is nothing to cluster.
  if (rows.empty()) {
    logger->info("[face-cluster] no embeddings to cluster");
    return 0;
  }
  const std::size_t n = rows.size();
  logger->info("[face-cluster] starting union-find on {} faces, threshold={:.2f}, min_photos={}", n, t,
               kMinClusterPhotos);

  // Everything from here on is one transaction: a failure keeps the persons
  // of the previous run.
  db::Transaction tx(conn);
  conn.execute("UPDATE faces SET person_id = NULL WHERE verified = 0");
  // The NOT NULL condition matters: NOT IN against a list holding a NULL is never true in SQL, so
  // no person would be deleted.
  conn.execute(
      "DELETE FROM persons WHERE id NOT IN "
      "(SELECT DISTINCT person_id FROM faces WHERE verified = 1 AND person_id IS NOT NULL)");

  const auto start = std::chrono::steady_clock::now();
  DbscanResult db;
  {
    std::vector<std::vector<float>> embs;
    embs.reserve(n);
    // Only the embeddings are moved out; the ids and photo ids stay in `rows` for the write-back
    // below.
    for (auto& r : rows) embs.push_back(std::move(r.embedding));
    db = dbscan_faces(embs, t);
  }
  const std::size_t unassigned = static_cast<std::size_t>(std::count(db.label.begin(), db.label.end(), -1));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger->info(
      "[face-cluster] DBSCAN: {} core / {} total faces, {} clusters formed, {} faces unassigned (noise/isolated), "
      "took {:.1f}s",
      db.core_count, n, db.clusters, unassigned, secs);

  // Groups keyed by representative (the lowest position of a label); faces
  // without a label are groups of their own.
  std::vector<std::size_t> rep_of_label(static_cast<std::size_t>(db.clusters), n);
  // Labels 0, -1, 0, 1 give the groups 0: {0, 2}, 1: {1} and 3: {3}. In rep_of_label the value n
  // stands for "not seen yet", as real positions end at n - 1.
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t root = i;
    if (db.label[i] >= 0) {
      auto& rep = rep_of_label[static_cast<std::size_t>(db.label[i])];
      if (rep == n) rep = i;
      root = rep;
    }
    groups[root].push_back(i);
  }

  std::vector<std::size_t> photo_counts;
  photo_counts.reserve(groups.size());
  std::uint64_t assigned = 0;
  std::size_t made = 0;
  for (const auto& [root, members] : groups) {
    std::set<std::int64_t> photos;
    for (std::size_t i : members) photos.insert(rows[i].photo_id);
    photo_counts.push_back(photos.size());
    // Distinct photos decide, not faces: twelve faces spread over nine photos make no person, and
    // those faces keep the NULL set above. Their photo count is already recorded for the log.
    if (photos.size() < kMinClusterPhotos) continue;
    // The representative is only a provisional cover. The update after the loop picks the member
    // with the highest confidence, and it finds members by person_id, so it must follow the
    // assignments.
    conn.execute("INSERT INTO persons (uuid, cover_face_id) VALUES (?1, ?2)", util::uuid_v4(), rows[root].id);
    const std::int64_t person = conn.last_insert_rowid();
    auto upd = conn.prepare_cached("UPDATE faces SET person_id = ?1 WHERE id = ?2");
    for (std::size_t i : members) {
      // The one statement is reused for all members and must be reset before it is bound again.
      upd->reset();
      upd->bind(1, person).bind(2, rows[i].id);
      upd->exec();
    }
    conn.execute(
        "UPDATE persons SET cover_face_id = (SELECT id FROM faces WHERE person_id = ?1 "
        "ORDER BY confidence DESC LIMIT 1) WHERE id = ?1",
        person);
    assigned += members.size();
    ++made;
  }
  conn.execute(
      "DELETE FROM persons WHERE id NOT IN (SELECT DISTINCT person_id FROM faces WHERE person_id IS NOT NULL)");
  tx.commit();

  // These are photo counts, including those of groups too small to become a person.
  std::sort(photo_counts.begin(), photo_counts.end(), std::greater<>());
  if (photo_counts.size() > 10) photo_counts.resize(10);
  logger->info("[face-cluster] {} total clusters; kept {} with ≥{} photos; top-10 cluster sizes: [{}]", groups.size(),
               made, kMinClusterPhotos, fmt::join(photo_counts, ", "));
  return assigned;
}

std::uint64_t recluster_faces_from_settings(db::Connection& conn) {
  // A missing row, a NULL value, unparsable text or a database error all end at this default,
  // which cluster_faces then raises from 0.55 to 0.62.
  float threshold = kClusterThresholdDefault;
  try {
    auto st = conn.prepare("SELECT value FROM settings WHERE key = 'ai.face_cluster_threshold'");
    if (st.step()) {
      if (auto text = st.opt_text(0)) threshold = parse_whole_float(*text).value_or(kClusterThresholdDefault);
    }
  } catch (const AppError&) {
    threshold = kClusterThresholdDefault;
  }
  return cluster_faces(conn, threshold);
}

}  // namespace glimmerdeck::ai
