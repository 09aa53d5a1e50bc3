/*
 * Turns a photo's stored object detections into tag rows and reads those rows back for display and
 * lookup. Tagging takes the best confidence of each label, finds or creates the label's tag, links
 * it to the photo, then does the same for the category found in a fixed table. The database holds
 * the results, so detections have to be stored before tagging runs.
 */
#include "ai/auto_tag/auto_tag.h"

#include <array>
#include <utility>

#include "core/error.h"
#include "db/rows.h"

namespace glimmerdeck::ai {
namespace {

// The list does not own its elements; they live as long as the static table below because that
// table is aggregate-initialised in place.
struct Category {
  std::string_view name;
  std::initializer_list<std::string_view> labels;
};

// No label is spelled like a category name. One that was would become its own parent in
// auto_tag_from_detections.
const std::array<Category, 10>& categories() {
  static const std::array<Category, 10> table{{
      {"people", {"person"}},
      {"vehicles", {"bicycle", "car", "motorcycle", "airplane", "bus", "train", "truck", "boat"}},
      {"street", {"traffic light", "fire hydrant", "stop sign", "parking meter", "bench"}},
      {"animals", {"bird", "cat", "dog", "horse", "sheep", "cow", "elephant", "bear", "zebra", "giraffe"}},
      {"accessories", {"backpack", "umbrella", "handbag", "tie", "suitcase"}},
      {"sports",
       {"frisbee", "skis", "snowboard", "sports ball", "kite", "baseball bat", "baseball glove", "skateboard",
        "surfboard", "tennis racket"}},
      {"food & drink", {"bottle", "wine glass", "cup", "fork", "knife", "spoon", "bowl"}},
      {"food",
       {"banana", "apple", "sandwich", "orange", "broccoli", "carrot", "hot dog", "pizza", "donut", "cake"}},
      {"home",
       {"chair", "couch", "potted plant", "bed", "dining table", "toilet", "tv", "laptop", "mouse", "remote",
        "keyboard", "cell phone", "microwave", "oven", "toaster", "sink", "refrigerator"}},
      {"objects", {"book", "clock", "vase", "scissors", "teddy bear", "hair drier", "toothbrush"}},
  }};
  return table;
}

// A database error reads as "not found", so ensure_ai_tag goes on to its insert, which reports a
// lasting failure.
std::optional<std::int64_t> find_tag(db::Connection& conn, const std::string& name) {
  try {
    auto st = conn.prepare_cached("SELECT id FROM tags WHERE name = ?1");
    st->bind(1, name);
    if (st->step()) return st->get_i64(0);
  } catch (const AppError&) {
  }
  return std::nullopt;
}

}  // namespace

// Exact, case-sensitive match; the first row holding the label wins, so "cat" gives "animals" and
// "Cat" gives none.
std::optional<std::string_view> category_for_label(std::string_view label) {
  for (const auto& c : categories())
    for (auto l : c.labels)
      if (l == label) return c.name;
  return std::nullopt;
}

// An existing tag of that name is reused whatever its source. The second lookup fetches the id
// whether the insert added a row or was ignored.
std::int64_t ensure_ai_tag(db::Connection& conn, const std::string& name) {
  if (auto id = find_tag(conn, name)) return *id;
  conn.execute("INSERT OR IGNORE INTO tags (name, source) VALUES (?1, 'ai')", name);
  return find_tag(conn, name).value_or(0);
}

std::size_t auto_tag_from_detections(db::Connection& conn, std::int64_t photo_id) {
  std::vector<std::pair<std::string, double>> labels;
  {
    // The limit is strict: dog at 0.6 and 0.9 with cat at 0.5 gives the single row dog, 0.9. Rows
    // are copied out so that the loop below writes after this read has ended.
    auto st = conn.prepare_cached(
        "SELECT label, MAX(confidence) FROM detections WHERE photo_id = ?1 AND confidence > 0.5 GROUP BY label");
    st->bind(1, photo_id);
    db::each_readable_row(*st, [&] { labels.emplace_back(st->get_text(0), st->get_f64(1)); },
                          db::StepFailure::Throws);
  }
  std::size_t count = 0;
  for (const auto& [label, confidence] : labels) {
    const std::int64_t tag_id = ensure_ai_tag(conn, label);
    if (tag_id == 0) continue;
    // Tagging again never lowers a stored confidence: 0.7 arriving over 0.9 leaves 0.9.
    conn.execute(
        "INSERT INTO photo_tags (photo_id, tag_id, confidence, source) VALUES (?1, ?2, ?3, 'ai')\n"
        " ON CONFLICT(photo_id, tag_id) DO UPDATE\n"
        "   SET confidence = MAX(excluded.confidence, photo_tags.confidence), source = 'ai'",
        photo_id, tag_id, confidence);
    if (auto category = category_for_label(label)) {
      const std::int64_t category_id = ensure_ai_tag(conn, std::string(*category));
      if (category_id > 0) {
        // The category link and the parent link fail separately: an error in either leaves the
        // label's own tag in place and still counted. When cat and dog both lead to "animals", the
        // second insert is ignored.
        try {
          conn.execute("INSERT OR IGNORE INTO photo_tags (photo_id, tag_id, source) VALUES (?1, ?2, 'ai')", photo_id,
                       category_id);
        } catch (const AppError&) {
        }
        try {
          // The NULL test keeps a parent that was set earlier.
          conn.execute("UPDATE tags SET parent_tag_id = ?1 WHERE id = ?2 AND parent_tag_id IS NULL", category_id,
                       tag_id);
        } catch (const AppError&) {
        }
      }
    }
    ++count;
  }
  return count;
}

// Descending source order puts 'ai' after sources later in the alphabet. Confidence is read as
// optional because category links are inserted without one.
Json photo_tags_json(db::Connection& conn, std::int64_t photo_id) {
  auto st = conn.prepare_cached(
      "SELECT t.id, t.name, pt.source, pt.confidence FROM photo_tags pt JOIN tags t ON t.id = pt.tag_id\n"
      " WHERE pt.photo_id = ?1 ORDER BY pt.source DESC, t.name ASC");
  st->bind(1, photo_id);
  Json out = Json::array();
  db::each_readable_row(*st, [&] {
    Json t = Json::object();
    t["id"] = st->get_i64(0);
    t["name"] = st->get_text(1);
    t["source"] = st->get_text(2);
    t["confidence"] = opt_json(st->opt_f64(3));
    out.push_back(std::move(t));
  });
  return out;
}

// The inner joins drop tags whose photos are all trashed. Tags of every source are listed, and the
// cover is the lowest remaining photo id.
Json list_ai_tags_json(db::Connection& conn) {
  auto st = conn.prepare_cached(
      "SELECT t.id, t.name, t.source, COUNT(DISTINCT p.id), MIN(p.id) FROM tags t\n"
      " JOIN photo_tags pt ON pt.tag_id = t.id JOIN photos p ON p.id = pt.photo_id AND p.deleted_at IS NULL\n"
      " GROUP BY t.id ORDER BY COUNT(DISTINCT p.id) DESC, t.name ASC");
  Json out = Json::array();
  db::each_readable_row(*st, [&] {
    Json t = Json::object();
    t["id"] = st->get_i64(0);
    t["name"] = st->get_text(1);
    t["source"] = st->get_text(2);
    t["photo_count"] = st->get_i64(3);
    t["cover_photo_id"] = opt_json(st->opt_i64(4));
    out.push_back(std::move(t));
  });
  return out;
}

std::vector<std::int64_t> photos_with_tag(db::Connection& conn, std::int64_t tag_id) {
  auto st = conn.prepare_cached(
      "SELECT p.id FROM photo_tags pt JOIN photos p ON p.id = pt.photo_id\n"
      " WHERE pt.tag_id = ?1 AND p.deleted_at IS NULL\n"
      " ORDER BY p.captured_at IS NULL, p.captured_at DESC");
  st->bind(1, tag_id);
  std::vector<std::int64_t> ids;
  db::each_readable_row(*st, [&] { ids.push_back(st->get_i64(0)); });
  return ids;
}

// Only the link goes; the tag and its parent stay. Tagging the photo again restores the link while
// a detection above the limit is stored.
void remove_ai_tag(db::Connection& conn, std::int64_t photo_id, std::int64_t tag_id) {
  conn.execute("DELETE FROM photo_tags WHERE photo_id = ?1 AND tag_id = ?2", photo_id, tag_id);
}

}  // namespace glimmerdeck::ai
