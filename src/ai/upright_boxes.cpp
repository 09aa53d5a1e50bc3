/*
 * Turns stored boxes of rotated or mirrored photos into the upright frame and queues those photos
 * for new analysis. The work runs in three stages: collect candidate photos under the lock, read
 * their EXIF codes without it, then write everything in one transaction. A settings key guards
 * both ends, since turning a box is not repeatable: a second pass would turn boxes that are
 * already upright.
 */
#include "ai/upright_boxes.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/objects/objects.h"
#include "core/logging.h"
#include "db/rows.h"
#include "imaging/orientation.h"
#include "app_state/settings.h"
#include "thumbnails/opener.h"

namespace glimmerdeck::ai {

namespace fs = std::filesystem;

namespace {

// Carried from the first query to the writing stage. The flags tell which tables hold rows for the
// photo, even rows without a box, so a photo can be queued with nothing to turn.
struct BoxedPhoto {
  std::int64_t id = 0;
  std::string path;
  bool faces = false, detections = false, text = false;
  int exif_code = 1;
};

std::optional<std::array<float, 4>> parse_box(const std::string& text) {
  // With exceptions switched off, broken JSON gives a discarded value, which fails the array test
  // below instead of throwing.
  const nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_array() || v.size() != 4) return std::nullopt;
  std::array<float, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number()) return std::nullopt;
    out[i] = static_cast<float>(v[i].get<double>());
  }
  return out;
}

// Rewrites every readable box of the photo in `table`; a box that is not four
// numbers is left as it is.
void turn_boxes(db::Connection& conn, const char* table, const BoxedPhoto& photo) {
  // The new texts are collected before the first update, because SQLite does not define whether a
  // row changed during a running SELECT is visited again; such a row could be turned twice.
  std::vector<std::pair<std::int64_t, std::string>> turned;
  {
    auto st = conn.prepare(std::string("SELECT id, bbox FROM ") + table + " WHERE photo_id = ?1 AND bbox IS NOT NULL");
    st.bind(1, photo.id);
    db::each_readable_row(
        st,
        [&] {
          if (auto box = parse_box(st.get_text(1))) {
            turned.emplace_back(st.get_i64(0), bbox_json_text(imaging::turn_fraction_box(*box, photo.exif_code)));
          }
        },
        db::StepFailure::Throws);
  }
  // OR IGNORE: two detections of one label that turn onto the same text
  // cannot both stay under the table's uniqueness rule; the first one does.
  const std::string update = std::string("UPDATE OR IGNORE ") + table + " SET bbox = ?1 WHERE id = ?2";
  for (const auto& [id, text] : turned) conn.execute(update, text, id);
}

// Adds a job unless one is pending. A job in another status does not block the insert, so a photo
// analysed earlier gets its new run.
void queue_kind(db::Connection& conn, std::int64_t photo_id, std::string_view kind) {
  conn.execute(
      "INSERT INTO ai_jobs (photo_id, kind) SELECT ?1, ?2 "
      "WHERE NOT EXISTS (SELECT 1 FROM ai_jobs WHERE photo_id = ?1 AND kind = ?2 AND status = 'pending')",
      photo_id, kind);
}

}  // namespace

std::int64_t requeue_sideways_boxes(db::SharedConnection& db, std::stop_token stop) {
  std::vector<BoxedPhoto> photos;
  {
    auto conn = db.lock();
    if (app_state::setting_on(*conn, kUprightBoxesKey)) return 0;
    auto st = conn->prepare(
        "SELECT p.id, p.path, "
        "EXISTS (SELECT 1 FROM faces f WHERE f.photo_id = p.id), "
        "EXISTS (SELECT 1 FROM detections d WHERE d.photo_id = p.id), "
        "EXISTS (SELECT 1 FROM ocr_text o WHERE o.photo_id = p.id) "
        "FROM photos p WHERE EXISTS (SELECT 1 FROM faces f WHERE f.photo_id = p.id) "
        "OR EXISTS (SELECT 1 FROM detections d WHERE d.photo_id = p.id) "
        "OR EXISTS (SELECT 1 FROM ocr_text o WHERE o.photo_id = p.id)");
    db::each_readable_row(
        st,
        [&] {
          photos.push_back(BoxedPhoto{st.get_i64(0), st.get_text(1), st.get_i64(2) != 0, st.get_i64(3) != 0,
                                      st.get_i64(4) != 0});
        },
        db::StepFailure::Throws);
  }
  // The file reads happen without the lock; only turned photos go on.
  std::vector<BoxedPhoto> sideways;
  for (BoxedPhoto& p : photos) {
    // Leaving here keeps the settings key unset, so a later call starts over. Once the loop has
    // ended, a stop request is no longer looked at.
    if (stop.stop_requested()) return 0;
    p.exif_code = thumbnails::exif_orientation_to_apply(fs::path(p.path));
    // Code 1 means the stored pixels are already upright, so those boxes stay as they are.
    if (p.exif_code >= 2 && p.exif_code <= 8) sideways.push_back(std::move(p));
  }

  auto conn = db.lock();
  db::Transaction tx(*conn);
  // Another process on the same library may have run the pass meanwhile.
  if (app_state::setting_on(*conn, kUprightBoxesKey)) return 0;
  for (const BoxedPhoto& p : sideways) {
    if (p.faces) {
      turn_boxes(*conn, "faces", p);
      queue_kind(*conn, p.id, "faces");
    }
    if (p.detections) {
      turn_boxes(*conn, "detections", p);
      queue_kind(*conn, p.id, "objects");
    }
    if (p.text) {
      turn_boxes(*conn, "ocr_text", p);
      queue_kind(*conn, p.id, "ocr");
    }
  }
  // The key is stored in the same transaction as the turned boxes, so neither can be kept without
  // the other. It is also set when no photo was sideways, which spares the next start the file
  // reads.
  app_state::put_setting(*conn, kUprightBoxesKey, "1");
  tx.commit();
  if (!sideways.empty()) {
    core::logger("glimmerdeck_lib::ai")
        ->info("{} photos with boxes from sideways pixels turned upright and queued again", sideways.size());
  }
  return static_cast<std::int64_t>(sideways.size());
}

}  // namespace glimmerdeck::ai
