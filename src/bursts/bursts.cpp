/*
 * Groups photos into bursts by scanning them in capture-time order and writing a burst number and
 * a pick mark back to the photos table. detect_bursts() clears the old marks, loads the candidates
 * into memory, cuts them into runs wherever joins() says no, and numbers the runs that are long
 * enough. The listing, picking and ungrouping functions work on those two columns alone, so they
 * depend on the numbers of the latest detection. Both detection and listing order photos by
 * parse_capture_time().
 */
#include "bursts/bursts.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/text.h"
#include "queries/file_lock.h"

namespace glimmerdeck::bursts {

namespace {

constexpr std::int64_t kMaxGapSeconds = 2;
constexpr std::size_t kMinMembers = 3;

struct Member {
  std::int64_t id = 0;
  std::int64_t time = 0;
  std::optional<std::string> model;
  std::optional<std::int64_t> width;
  std::int64_t edits = 0;
};

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Reads the input rows; a row whose values do not read, or whose capture
// time parses in neither form, is passed over.
std::vector<Member> read_members(db::Connection& conn) {
  // The LEFT JOIN keeps photos with no exif row. Their model reads as nullopt, which joins()
  // treats as equal to another missing model but not to a known one.
  auto st = conn.prepare_cached(
      "SELECT p.id, p.captured_at, p.width, e.camera_model,"
      " (SELECT COUNT(*) FROM edits ed WHERE ed.photo_id = p.id)"
      " FROM photos p LEFT JOIN exif e ON e.photo_id = p.id"
      " WHERE p.captured_at IS NOT NULL AND p.deleted_at IS NULL AND p.is_virtual = 0"
      " ORDER BY p.captured_at ASC, p.id ASC");
  std::vector<Member> out;
  while (st->step()) {
    Member m;
    try {
      m.id = st->get_i64(0);
      auto time = parse_capture_time(st->get_text(1));
      if (!time) continue;
      m.time = *time;
      m.width = st->opt_i64(2);
      m.model = st->opt_text(3);
      m.edits = st->get_i64(4);
    } catch (const AppError&) {
      continue;
    }
    out.push_back(std::move(m));
  }
  // Runs follow the parsed times: the two written forms of one day do not
  // interleave as text. The sort is stable, so equal times keep row order.
  std::stable_sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.time < b.time; });
  return out;
}

// Compares neighbours, not the run's first member, so times 0, 2 and 4 form one run although it
// spans 4 seconds. The difference is not negative because read_members() sorts by time.
bool joins(const Member& last, const Member& next) {
  return next.time - last.time <= kMaxGapSeconds && next.model == last.model && next.width == last.width;
}

}  // namespace

std::optional<std::int64_t> parse_capture_time(std::string_view text) {
  if (text.size() != 19) return std::nullopt;
  // These are the digit positions; the separators at 4, 7, 10, 13 and 16 are left to
  // parse_datetime(). The check also lets num() subtract '0' without testing again.
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto t = util::parse_datetime(text);
  if (!t) return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  // Refuses days the month lacks: for 2023-02-29 the limit is 28, while 2024-02-29 passes.
  if (day > days_in_month(year, month)) return std::nullopt;
  return t;
}

std::int64_t detect_bursts(db::Connection& conn) {
  // Also clears photos in the trash, which read_members() leaves out; otherwise an old number
  // could stay on them and mix with a new burst of the same number.
  conn.execute("UPDATE photos SET burst_id = NULL, burst_pick = 0 WHERE burst_id IS NOT NULL");
  std::vector<Member> members = read_members(conn);

  std::vector<std::vector<Member>> bursts;
  std::vector<Member> run;
  auto close_run = [&] {
    if (run.size() >= kMinMembers) bursts.push_back(std::move(run));
    // A run that was too short is dropped here, and one that was moved from is brought back to a
    // known empty state before reuse.
    run.clear();
  };
  for (auto& m : members) {
    if (!run.empty() && !joins(run.back(), m)) close_run();
    run.push_back(std::move(m));
  }
  // The last run has no following photo to close it, so it is closed here. With no members this
  // does nothing.
  close_run();

  std::int64_t number = 0;
  for (const auto& burst : bursts) {
    ++number;
    std::size_t pick = 0;
    for (std::size_t i = 0; i < burst.size(); ++i) {
      // With >= a later equal count wins: edits of 1, 3, 3 give index 2, and all zeros give the
      // last member.
      if (burst[i].edits >= burst[pick].edits) pick = i;
    }
    for (std::size_t i = 0; i < burst.size(); ++i)
      conn.execute("UPDATE photos SET burst_id = ?1, burst_pick = ?2 WHERE id = ?3", number,
                   std::int64_t{i == pick ? 1 : 0}, burst[i].id);
  }
  return number;
}

std::vector<std::int64_t> list_bursts(db::Connection& conn) {
  auto st = conn.prepare_cached(
      "SELECT DISTINCT burst_id FROM photos WHERE burst_id IS NOT NULL AND deleted_at IS NULL ORDER BY burst_id ASC");
  std::vector<std::int64_t> out;
  while (st->step()) {
    try {
      out.push_back(st->get_i64(0));
    } catch (const AppError&) {
    }
  }
  return out;
}

std::vector<queries::Photo> list_burst_photos(db::Connection& conn, std::int64_t burst_id) {
  auto st = conn.prepare_cached("SELECT " + queries::photo_select_sql("photos") + " FROM photos WHERE burst_id = ?1 AND deleted_at IS NULL ORDER BY captured_at ASC");
  st->bind(1, burst_id);
  queries::PhotoColumns cols(*st);
  std::vector<queries::Photo> out;
  while (st->step()) {
    try {
      out.push_back(queries::map_photo_row(*st, cols));
    } catch (const AppError&) {
    }
  }
  auto key = [](const queries::Photo& p) {
    auto t = p.captured_at ? parse_capture_time(*p.captured_at) : std::nullopt;
    // A missing or unreadable time gets the largest key and so sorts last.
    return t.value_or(std::numeric_limits<std::int64_t>::max());
  };
  // The SQL order alone is not enough: as text, "2024-01-01 23:00:00" comes before
  // "2024-01-01T01:00:00" because a space sorts before T. The query's order still settles equal
  // keys, since the sort is stable.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  return out;
}

void pick_burst(db::Connection& conn, std::int64_t burst_id, std::int64_t photo_id) {
  // One statement: the mark moves only when the photo is a member, so a
  // refused pick leaves the burst as it was.
  int changed = conn.execute(
      "UPDATE photos SET burst_pick = CASE WHEN id = ?2 THEN 1 ELSE 0 END WHERE burst_id = ?1"
      " AND EXISTS (SELECT 1 FROM photos m WHERE m.id = ?2 AND m.burst_id = ?1)",
      burst_id, photo_id);
  // The count covers each row the WHERE matched, even if its mark kept its value, so picking the
  // current pick again is accepted.
  if (changed == 0) throw AppError::invalid(fmt::format("photo {} is not in burst {}", photo_id, burst_id));
}

// Takes in members in the trash too. Other bursts keep their numbers, so a gap remains until
// detect_bursts() runs again.
void ungroup_burst(db::Connection& conn, std::int64_t burst_id) {
  conn.execute("UPDATE photos SET burst_id = NULL, burst_pick = 0 WHERE burst_id = ?1", burst_id);
}

}  // namespace glimmerdeck::bursts
