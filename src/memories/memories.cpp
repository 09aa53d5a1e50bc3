/*
 * Computes a day's photo memories from the library's database and keeps the ones a user pins.
 * get_memories checks the day, then runs one function per kind in a fixed order on one connection;
 * these query photo ids and hand them to a shared Builder, which drops groups that are too small.
 * Date ranges are ISO text compared with captured_at as text, so they depend on zero-padded
 * fields. A computed memory lives only in the returned list until pin_memory stores a copy, which
 * is then listed and deleted by its row id. on_this_day stands apart and returns whole photo
 * records.
 */
#include "memories/memories.h"

#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "core/error.h"
#include "db/record_reader.h"
#include "db/rows.h"
#include "util/record_fields.h"
#include "util/text.h"
#include "queries/file_lock.h"

namespace glimmerdeck::memories {

namespace {

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be 1 to 12, since it indexes the table unchecked.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The month is tested before days_in_month uses it as an index, so the order of these conditions
// matters. Day values built by plain arithmetic on a year or month go through here before use:
// 2023-02-29 is refused, 2024-02-29 passes.
bool exists(const Day& d) {
  return d.year >= 0 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 &&
         d.day <= days_in_month(d.year, d.month);
}

// A day moved by whole days; nullopt when it leaves the years 0000–9999.
std::optional<Day> add_days(const Day& d, std::int64_t n) {
  // Counting in days since a fixed date lets month and year ends take care of themselves:
  // 2024-03-03 moved by -7 gives 2024-02-25, the leap day included. `d` must be a real date; only
  // the result is checked.
  const std::int64_t days = util::days_from_civil(d.year, d.month, d.day) + n;
  const util::CivilTime c = util::civil_from_unix(days * 86400);
  Day out{c.year, c.month, c.day};
  if (!exists(out)) return std::nullopt;
  return out;
}

// Padding to full width makes text order equal date order, which the SQL range comparisons and the
// trip bounds rely on.
std::string ymd(const Day& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }
std::string start_bound(const Day& d) { return ymd(d) + "T00:00:00"; }
std::string end_bound(const Day& d) { return ymd(d) + "T23:59:59"; }
// "%B %d, %Y"
std::string long_date(const Day& d) { return fmt::format("{} {:02}, {:04}", kMonthNames[d.month - 1], d.day, d.year); }
// "%b %d"
std::string short_date(const Day& d) {
  // The first three letters of the English name, so 7 September gives "Sep 07"; the month must be
  // valid, as it indexes the table.
  return fmt::format("{} {:02}", std::string_view(kMonthNames[d.month - 1]).substr(0, 3), d.day);
}

// Reads "%Y-%m-%d" exactly.
std::optional<Day> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // A character that is not a digit yields -1, which exists() then refuses for the year, month or
  // day alike, so "2024-0a-10" needs no error path of its own.
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  Day d{num(0, 4), num(5, 2), num(8, 2)};
  if (!exists(d)) return std::nullopt;
  return d;
}

std::vector<std::int64_t> read_ids(db::Statement& st) {
  std::vector<std::int64_t> ids;
  db::each_readable_row_after_start(st, [&] { ids.push_back(st.get_i64(0)); });
  return ids;
}

// Collects the memories of one get_memories call in the order the kinds add them. The first id
// becomes the cover, so each query's ORDER BY also chooses the cover: the earliest photo for a
// date range, the best scored for the year, the newest for people.
class Builder {
 public:
  void add(std::size_t at_least, std::string kind, std::string title, std::string subtitle, std::string date,
           std::vector<std::int64_t> ids) {
    // The empty test stands on its own because front() below needs an element, whatever minimum
    // the caller passes.
    if (ids.empty() || ids.size() < at_least) return;
    Memory m{util::uuid_v4(), std::move(kind), std::move(title), std::move(subtitle), std::move(date), std::move(ids), 0};
    // Read from the memory, not from `ids`, which was moved from on the line before.
    m.cover_photo_id = m.photo_ids.front();
    out.push_back(std::move(m));
  }
  std::vector<Memory> out;
};

void on_this_day_kind(db::Connection& conn, const Day& today, Builder& b) {
  // Looks back up to 20 years but not before 1990, with one memory per year that has a photo. A
  // leap day skips the years without one: from 2024-02-29 the first date tried with success is
  // 2020-02-29, titled "4 years ago today".
  for (int k = 1; k <= 20; ++k) {
    const Day d{today.year - k, today.month, today.day};
    if (d.year < 1990) break;
    if (!exists(d)) continue;
    auto ids = photo_ids_between(conn, start_bound(d), end_bound(d), 30);
    b.add(1, "on-this-day", k == 1 ? std::string("1 year ago today") : fmt::format("{} years ago today", k),
          long_date(d), ymd(d), std::move(ids));
  }
}

void this_month_kind(db::Connection& conn, const Day& today, Builder& b) {
  const Day first{today.year - 1, today.month, 1};
  // For December the following month starts in the current year: today 2024-12-10 gives 2023-12-01
  // to 2024-01-01. Other months stay within last year.
  const Day next = today.month == 12 ? Day{today.year, 1, 1} : Day{today.year - 1, today.month + 1, 1};
  if (!exists(first) || !exists(next)) return;
  auto ids = photo_ids_between(conn, start_bound(first), start_bound(next), 60);
  // Counted before the call because `ids` is moved into an argument of it, and arguments are
  // evaluated in no fixed order. The other kinds that show a count do the same; it is the number
  // of ids fetched, so it never exceeds the query's limit.
  const std::size_t n = ids.size();
  b.add(5, "this-month", fmt::format("{} last year", kMonthNames[today.month - 1]), fmt::format("{} photos", n),
        ymd(first), std::move(ids));
}

// Ends a run of days and adds it as a trip if it has at least 4; a shorter run is dropped. The run
// is emptied either way, so the caller can start the next one in the same vector.
void close_trip(db::Connection& conn, std::vector<std::string>& run, Builder& b) {
  if (run.size() >= 4) {
    auto ids = photo_ids_between(conn, run.front() + "T00:00:00", run.back() + "T23:59:59", 80);
    const std::size_t n = ids.size();
    b.add(1, "trip", fmt::format("Trip · {} days", run.size()),
          fmt::format("{} → {} · {} photos", run.front(), run.back(), n), run.front(), std::move(ids));
  }
  run.clear();
}

// Splits the busy days, which the query gives in ascending order with at least 5 photos each, into
// runs of consecutive dates. A day that cannot be parsed never joins the run before it.
void trip_kind(db::Connection& conn, Builder& b) {
  db::Statement st(conn, kTripDayListSql);
  std::vector<std::string> days;
  db::each_readable_row_after_start(st, [&] { days.push_back(st.get_text(0)); });
  std::vector<std::string> run;
  for (auto& day : days) {
    bool joins = run.empty();
    if (!joins) {
      auto last = parse_day(run.back());
      auto cur = parse_day(day);
      if (last && cur) {
        const std::int64_t gap = (util::days_from_civil(cur->year, cur->month, cur->day) -
                                  util::days_from_civil(last->year, last->month, last->day)) *
                                 86400;
        // Under 172800 seconds means at most one day apart: 2024-02-29 and 2024-03-01 are 86400
        // apart and join, while 2024-03-01 and 2024-03-03 are exactly 172800 apart and start a new
        // run.
        joins = gap >= 0 && gap < 172800;
      }
    }
    if (!joins) close_trip(conn, run, b);
    run.push_back(std::move(day));
  }
  // The last run has no following day to end it, so it is closed here; with no days at all the run
  // is empty and nothing is added.
  close_trip(conn, run, b);
}

void recent_range_kinds(db::Connection& conn, const Day& today, Builder& b) {
  // Both ranges run to the end of today: for 2024-03-10 this one starts at 2024-03-03T00:00:00 and
  // ends at 2024-03-10T23:59:59. A start before year 0000 skips only its own range.
  if (auto from = add_days(today, -7)) {
    auto ids = photo_ids_between(conn, start_bound(*from), end_bound(today), 30);
    const std::size_t n = ids.size();
    b.add(2, "this-week", "This week", fmt::format("{} photos · last 7 days", n), ymd(today), std::move(ids));
  }
  if (auto from = add_days(today, -30)) {
    auto ids = photo_ids_between(conn, start_bound(*from), end_bound(today), 60);
    const std::size_t n = ids.size();
    b.add(5, "last-30", "Last 30 days", fmt::format("{} photos", n), ymd(today), std::move(ids));
  }
}

void recently_added_kind(db::Connection& conn, const Day& today, Builder& b) {
  // No index orders by import time, so this is one pass over the table;
  // the unary plus keeps the planner off the deleted_at and path indexes,
  // which would visit the same rows through an extra lookup each. Equal
  // import times come in id order, as that pass gives them.
  db::Statement st(conn,
                   "SELECT id FROM photos WHERE +deleted_at IS NULL AND +is_virtual = 0 "
                   "ORDER BY imported_at DESC, id ASC LIMIT 24");
  auto ids = read_ids(st);
  const std::size_t n = ids.size();
  b.add(6, "recently-added", "Recently added", fmt::format("{} new photos", n), ymd(today), std::move(ids));
}

void best_of_year_kind(db::Connection& conn, const Day& today, Builder& b) {
  // The year's photos through the capture-time index (the unary plus keeps
  // the planner from walking every undeleted photo instead); equal scores
  // come in id order.
  db::Statement st(conn,
                   "SELECT p.id FROM photos p LEFT JOIN quality_scores q ON q.photo_id = p.id "
                   "WHERE +p.deleted_at IS NULL AND p.is_virtual = 0 AND p.captured_at BETWEEN ?1 AND ?2 "
                   "ORDER BY COALESCE(q.composite, 0) DESC, p.id ASC LIMIT 30");
  // A photo without a score row still takes part, since the left join leaves its score null and
  // COALESCE ranks it as 0.
  st.bind(1, fmt::format("{:04}-01-01T00:00:00", today.year));
  st.bind(2, fmt::format("{:04}-12-31T23:59:59", today.year));
  auto ids = read_ids(st);
  const std::size_t n = ids.size();
  b.add(6, "best-of-year", fmt::format("Best of {}", today.year), fmt::format("{} top picks", n),
        fmt::format("{:04}-12-31", today.year), std::move(ids));
}

void person_kind(db::Connection& conn, const Day& today, Builder& b) {
  // A candidate needs photos from at least two different years, taken from the first four
  // characters of captured_at; photos without a capture time do not count towards them. Hidden,
  // merged and unnamed persons are left out.
  db::Statement cand(conn,
                     "SELECT p.id, p.name FROM persons p "
                     "WHERE p.name IS NOT NULL AND p.is_hidden = 0 AND p.merged_into IS NULL AND "
                     "(SELECT COUNT(DISTINCT substr(ph.captured_at, 1, 4)) FROM faces f "
                     " JOIN photos ph ON ph.id = f.photo_id "
                     " WHERE f.person_id = p.id AND ph.deleted_at IS NULL) >= 2 "
                     "LIMIT 20");
  std::vector<std::pair<std::int64_t, std::string>> persons;
  db::each_readable_row_after_start(cand, [&] { persons.emplace_back(cand.get_i64(0), cand.get_text(1)); });
  for (const auto& [id, name] : persons) {
    db::Statement st(conn,
                     "SELECT DISTINCT ph.id FROM photos ph JOIN faces f ON f.photo_id = ph.id "
                     "WHERE f.person_id = ?1 AND ph.deleted_at IS NULL AND ph.is_virtual = 0 "
                     "ORDER BY ph.captured_at DESC LIMIT 30");
    st.bind(1, id);
    auto ids = read_ids(st);
    const std::size_t n = ids.size();
    b.add(10, "person", fmt::format("Through the years with {}", name), fmt::format("{} photos", n), ymd(today),
          std::move(ids));
  }
}

void together_kind(db::Connection& conn, const Day& today, Builder& b) {
  // Requiring a.person_id < c.person_id gives each pair once and never pairs a person with
  // themselves. Photos are counted as distinct because several faces in one photo may belong to
  // the same person.
  db::Statement pairs(conn,
                      "SELECT a.person_id, pa.name, c.person_id, pc.name, COUNT(DISTINCT a.photo_id) AS n "
                      "FROM faces a JOIN faces c ON c.photo_id = a.photo_id AND a.person_id < c.person_id "
                      "JOIN persons pa ON pa.id = a.person_id JOIN persons pc ON pc.id = c.person_id "
                      "WHERE pa.name IS NOT NULL AND pa.is_hidden = 0 AND pa.merged_into IS NULL "
                      "AND pc.name IS NOT NULL AND pc.is_hidden = 0 AND pc.merged_into IS NULL "
                      "GROUP BY a.person_id, c.person_id HAVING n >= 5 ORDER BY n DESC LIMIT 10");
  struct Pair {
    std::int64_t first;
    std::string first_name;
    std::int64_t second;
    std::string second_name;
  };
  std::vector<Pair> list;
  db::each_readable_row_after_start(pairs, [&] {
    list.push_back(Pair{pairs.get_i64(0), pairs.get_text(1), pairs.get_i64(2), pairs.get_text(3)});
  });
  for (const auto& p : list) {
    db::Statement st(conn,
                     "SELECT DISTINCT ph.id FROM faces a JOIN faces c ON c.photo_id = a.photo_id "
                     "JOIN photos ph ON ph.id = a.photo_id "
                     "WHERE a.person_id = ?1 AND c.person_id = ?2 AND ph.deleted_at IS NULL AND ph.is_virtual = 0 "
                     "ORDER BY ph.captured_at DESC LIMIT 30");
    st.bind(1, p.first);
    st.bind(2, p.second);
    auto ids = read_ids(st);
    const std::size_t n = ids.size();
    // The minimum of 5 is applied again: the pair query counts deleted and virtual photos too, and
    // this list leaves them out.
    b.add(5, "together", fmt::format("{} & {}", p.first_name, p.second_name), fmt::format("{} photos together", n),
          ymd(today), std::move(ids));
  }
}

void same_week_last_year_kind(db::Connection& conn, const Day& today, Builder& b) {
  // There is no such memory on a leap day, since the year before lacks that date. Otherwise the
  // range starts three days before the anchor and ends seven days after that start: today
  // 2024-03-10 gives 2023-03-07 to 2023-03-14, both days whole.
  const Day anchor{today.year - 1, today.month, today.day};
  if (!exists(anchor)) return;
  auto start = add_days(anchor, -3);
  if (!start) return;
  const Day end = add_days(*start, 7).value_or(*start);
  auto ids = photo_ids_between(conn, start_bound(*start), end_bound(end), 30);
  const std::size_t n = ids.size();
  b.add(3, "same-week-last-year", "This week, last year", fmt::format("{} photos · {}", n, short_date(*start)),
        ymd(*start), std::move(ids));
}

using util::Field;

// A memory is computed, never read from a row.
constexpr std::tuple kMemoryFields{
    Field<&Memory::id, nullptr>{"id"},
    Field<&Memory::kind, nullptr>{"kind"},
    Field<&Memory::title, nullptr>{"title"},
    Field<&Memory::subtitle, nullptr>{"subtitle"},
    Field<&Memory::date, nullptr>{"date"},
    Field<&Memory::photo_ids, nullptr>{"photo_ids"},
    Field<&Memory::cover_photo_id, nullptr>{"cover_photo_id"},
};

// The stored ids: a JSON array of integers; any other text lists as none.
std::vector<std::int64_t> stored_photo_ids(const db::Cell& c) {
  // With exceptions turned off, text that fails to parse gives a discarded value, which is not an
  // array and so ends as an empty list.
  const auto parsed = nlohmann::json::parse(c.st.get_text(c.col), nullptr, false);
  std::vector<std::int64_t> list;
  if (!parsed.is_array()) return list;
  for (const auto& v : parsed) {
    // One element of another type empties the whole list, so "[1, 2.5]" gives no ids rather than a
    // partial list.
    if (!v.is_number_integer()) return {};
    list.push_back(v.get<std::int64_t>());
  }
  return list;
}

// A pinned memory: the columns of its listing, in order.
constexpr std::tuple kPinnedFields{
    Field<&PinnedMemory::id, db::required_i64>{"id"},
    Field<&PinnedMemory::uuid, db::required_text>{"uuid"},
    Field<&PinnedMemory::title, db::required_text>{"title"},
    Field<&PinnedMemory::subtitle, db::optional_text>{"subtitle"},
    Field<&PinnedMemory::kind, db::required_text>{"kind"},
    Field<&PinnedMemory::photo_ids, stored_photo_ids>{"photo_ids"},
    Field<&PinnedMemory::cover_id, db::optional_i64>{"cover_id"},
    Field<&PinnedMemory::pinned_at, db::required_text>{"pinned_at"},
};

}  // namespace

// Through the partial capture-time index, which holds exactly the rows this
// counts: one pass over the index instead of a lookup of every visible row.
const char* const kTripDayListSql =
    "SELECT DATE(captured_at) AS day, COUNT(*) AS n FROM photos INDEXED BY idx_photos_captured_id "
    "WHERE captured_at IS NOT NULL AND deleted_at IS NULL AND hidden = 0 "
    "GROUP BY day HAVING n >= 5 ORDER BY day ASC";

Day local_today() {
  // The date follows the process's local time zone. tm counts years from 1900 and months from 0,
  // hence the two offsets.
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return Day{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Both bounds are inclusive, and a range with more photos than `limit` keeps the earliest. INDEXED
// BY makes the statement fail if the index is missing or cannot serve the query, so the index's
// conditions and this WHERE clause must change together.
std::vector<std::int64_t> photo_ids_between(db::Connection& conn, std::string_view start, std::string_view end,
                                            std::int64_t limit) {
  // The partial capture-time index holds exactly the undeleted, visible
  // photos, in capture order with equal times in id order: read backwards it
  // answers the range without a sort. Left to itself the planner prefers the
  // equality on hidden and sorts every visible photo of the library.
  db::Statement st(conn,
                   "SELECT id FROM photos INDEXED BY idx_photos_captured_id "
                   "WHERE captured_at BETWEEN ?1 AND ?2 AND deleted_at IS NULL AND hidden = 0 "
                   "ORDER BY captured_at ASC, id ASC LIMIT ?3");
  st.bind(1, start);
  st.bind(2, end);
  st.bind(3, limit);
  return read_ids(st);
}

std::vector<Memory> get_memories(db::Connection& conn, const Day& today) {
  // Checked once for all kinds, as several of them use the month as an array index without a test
  // of their own.
  if (!exists(today)) throw AppError::invalid(fmt::format("not a date: {}", ymd(today)));
  Builder b;
  on_this_day_kind(conn, today, b);
  this_month_kind(conn, today, b);
  trip_kind(conn, b);
  recent_range_kinds(conn, today, b);
  recently_added_kind(conn, today, b);
  best_of_year_kind(conn, today, b);
  person_kind(conn, today, b);
  together_kind(conn, today, b);
  same_week_last_year_kind(conn, today, b);
  // A member of a local is not moved implicitly on return, so without std::move the whole list
  // would be copied.
  return std::move(b.out);
}

// Matches month and day in every year, the current one included, newest first and at most 500. The
// casts turn "03" into 3 to compare with the bound integers. The day is not validated here: an
// impossible one simply matches nothing.
std::vector<queries::Photo> on_this_day(db::ReadPool& pool, const Day& today) {
  auto conn = pool.get();
  db::Statement st(*conn,
                   "SELECT " + queries::photo_select_sql("photos") + " FROM photos WHERE deleted_at IS NULL AND hidden = 0 AND is_virtual = 0 "
                   "AND captured_at IS NOT NULL "
                   "AND CAST(strftime('%m', captured_at) AS INTEGER) = ?1 "
                   "AND CAST(strftime('%d', captured_at) AS INTEGER) = ?2 "
                   "ORDER BY captured_at DESC LIMIT 500");
  st.bind(1, today.month);
  st.bind(2, today.day);
  const queries::PhotoColumns cols(st);
  std::vector<queries::Photo> out;
  db::each_readable_row_after_start(st, [&] { out.push_back(queries::map_photo_row(st, cols)); });
  return out;
}

Json memory_json(const Memory& m) { return util::record_json(m, kMemoryFields); }

Json memories_json(const std::vector<Memory>& list) { return json_array(list, memory_json); }

std::int64_t pin_memory(db::Connection& conn, const Memory& m) {
  db::Statement st(conn,
                   "INSERT INTO memories_pinned (uuid, title, subtitle, kind, photo_ids, cover_id) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  // The pinned copy gets a fresh uuid, not the memory's own id. The memory's date is not stored,
  // and pinned_at is left to the column's default.
  st.bind(1, util::uuid_v4());
  st.bind(2, m.title);
  st.bind(3, m.subtitle);
  st.bind(4, m.kind);
  // The ids are written as a JSON array of integers, the form stored_photo_ids reads back.
  st.bind(5, nlohmann::json(m.photo_ids).dump());
  st.bind(6, m.cover_photo_id);
  st.exec();
  // Must follow the insert directly on the same connection, or another insert's row id would be
  // returned.
  return conn.last_insert_rowid();
}

// The selected columns must stay in the order of kPinnedFields; a new field needs its place in
// both.
std::vector<PinnedMemory> list_pinned_memories(db::Connection& conn) {
  db::Statement st(conn,
                   "SELECT id, uuid, title, subtitle, kind, photo_ids, cover_id, pinned_at FROM memories_pinned "
                   "ORDER BY pinned_at DESC");
  std::vector<PinnedMemory> out;
  db::each_readable_row_after_start(st, [&] { out.push_back(db::read_record<PinnedMemory>(st, kPinnedFields)); });
  return out;
}

// An id that matches no row deletes nothing and is not reported as an error.
void unpin_memory(db::Connection& conn, std::int64_t id) {
  db::Statement st(conn, "DELETE FROM memories_pinned WHERE id = ?1");
  st.bind(1, id);
  st.exec();
}

Json pinned_memories_json(const std::vector<PinnedMemory>& list) {
  return json_array(list, [](const PinnedMemory& p) { return util::record_json(p, kPinnedFields); });
}

}  // namespace glimmerdeck::memories
