/*
 * Writes a photo's descriptive data to the database and reads back its stored place and camera
 * facts. Text and capture time live in photos, position in exif and the place name in
 * photo_location. Setting a position does not look up its place: set_gps and geocode_and_save are
 * separate steps, and neither calls the other. The two readers treat bad data differently,
 * get_location giving up the whole record and get_exif just the affected field.
 */
#include "metadata/edits.h"

#include "metadata/geocoder.h"
#include "util/text.h"

namespace glimmerdeck::metadata {

Json photo_location_json(const PhotoLocation& l) {
  Json j = Json::object();
  j["photo_id"] = l.photo_id;
  j["city"] = opt_json(l.city);
  j["region"] = opt_json(l.region);
  j["country"] = opt_json(l.country);
  j["country_code"] = opt_json(l.country_code);
  return j;
}

void set_metadata(db::Connection& conn, std::int64_t photo_id, const MetadataPatch& patch) {
  // An absent field leaves its column alone, while a present but empty string is written and
  // clears the text.
  if (patch.caption) conn.execute("UPDATE photos SET caption = ?1 WHERE id = ?2", *patch.caption, photo_id);
  if (patch.title) conn.execute("UPDATE photos SET title = ?1 WHERE id = ?2", *patch.title, photo_id);
  if (patch.description)
    conn.execute("UPDATE photos SET description = ?1 WHERE id = ?2", *patch.description, photo_id);
}

void set_capture_date(db::Connection& conn, const std::vector<std::int64_t>& ids, const std::string& iso_dt) {
  // The parse serves as a check alone; the text itself is stored as given. Shape matters because
  // shift_capture_date later skips values this same parser refuses.
  if (!util::parse_iso_strict(iso_dt))
    throw AppError::invalid("capture date must be a date-time YYYY-MM-DDTHH:MM:SS: " + util::lossy_utf8(iso_dt));
  for (std::int64_t id : ids)
    conn.execute("UPDATE photos SET captured_at = ?1, modified_at = CURRENT_TIMESTAMP WHERE id = ?2", iso_dt, id);
}

void shift_capture_date(db::Connection& conn, const std::vector<std::int64_t>& ids, std::int64_t minutes) {
  // Testing both ends avoids negating minutes, which would overflow for the smallest 64-bit value.
  // At the limit the product below is 9,223,372,036,854,720, far inside the 64-bit range.
  if (minutes > kMaxShiftMinutes || minutes < -kMaxShiftMinutes)
    throw AppError::invalid("shift of " + std::to_string(minutes) + " minutes is out of range");
  const std::int64_t delta = minutes * 60;  // cannot overflow after the check above

  struct Change {
    std::int64_t id;
    std::string value;
  };
  // New values are collected before any write, so an id listed twice is read twice in its old
  // state and moves once: 10:00 shifted by 90 minutes with ids {7, 7} gives 11:30, not 13:00.
  std::vector<Change> changes;
  changes.reserve(ids.size());
  for (std::int64_t id : ids) {
    std::optional<std::string> current;
    try {
      current = conn.query_opt_text("SELECT captured_at FROM photos WHERE id = ?1", id);
    } catch (const AppError&) {
      continue;  // missing photo or failing read: skipped
    }
    if (!current) continue;
    const auto civil = util::parse_iso_strict(*current);
    if (!civil) continue;
    std::int64_t shifted = 0;
    // The overflow test must come first, since shifted is a usable result only when the addition
    // fitted. Otherwise a shift crosses days normally: 2024-01-31T23:30:00 plus 90 minutes (5400
    // seconds) becomes 2024-02-01T01:00:00.
    if (__builtin_add_overflow(util::unix_from_civil(*civil), delta, &shifted) || shifted < util::kIsoMinUnix ||
        shifted > util::kIsoMaxUnix)
      throw AppError::invalid("shifted capture date of photo " + std::to_string(id) + " leaves years 0000-9999");
    changes.push_back({id, util::iso_seconds(shifted)});
  }
  for (const auto& c : changes)
    conn.execute("UPDATE photos SET captured_at = ?1, modified_at = CURRENT_TIMESTAMP WHERE id = ?2", c.value, c.id);
}

void set_gps(db::Connection& conn, const std::vector<std::int64_t>& ids, double lat, double lng) {
  for (std::int64_t id : ids) {
    // Makes sure the update below has a row to hit. An existing row is left as it is, so its
    // camera facts survive; OR IGNORE does not cover foreign-key failures.
    conn.execute("INSERT OR IGNORE INTO exif (photo_id) VALUES (?1)", id);
    conn.execute("UPDATE exif SET gps_lat = ?1, gps_lng = ?2 WHERE photo_id = ?3", lat, lng, id);
  }
}

void geocode_and_save(db::Connection& conn, std::int64_t photo_id, double lat, double lng) {
  const auto place = reverse_geocode(lat, lng);
  // With no place found, a previously stored one stays in the table.
  if (!place) return;
  // All four place columns are overwritten together, so a region from the old position cannot
  // linger beside the new city.
  conn.execute(
      "INSERT INTO photo_location (photo_id, city, region, country, country_code)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "             ON CONFLICT(photo_id) DO UPDATE SET\n"
      "                city=excluded.city, region=excluded.region,\n"
      "                country=excluded.country, country_code=excluded.country_code",
      photo_id, place->city, place->region, place->country, place->country_code);
}

std::optional<PhotoLocation> get_location(db::Connection& conn, std::int64_t photo_id) noexcept {
  try {
    auto st = conn.prepare_cached(
        "SELECT photo_id, city, region, country, country_code FROM photo_location WHERE photo_id = ?1");
    st->bind(1, photo_id);
    if (!st->step()) return std::nullopt;
    PhotoLocation l;
    l.photo_id = st->get_i64(0);
    l.city = st->opt_text(1);
    l.region = st->opt_text(2);
    l.country = st->opt_text(3);
    l.country_code = st->opt_text(4);
    return l;
  } catch (...) {
    // The function is noexcept, so an exception escaping from here would end the program.
    return std::nullopt;
  }
}

namespace {

// One column by name, or absent when it is missing, null or not of the type.
template <class T, class Read>
std::optional<T> field(db::Statement& st, const std::vector<std::string>& names, std::string_view name, Read read) {
  for (int i = 0; i < static_cast<int>(names.size()); ++i) {
    if (names[static_cast<std::size_t>(i)] != name) continue;
    // A failing read is contained to this one column, so the caller goes on to the remaining
    // fields.
    try {
      return read(st, i);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> u32_column(db::Statement& st, int col) {
  auto v = st.opt_i64(col);
  // SQLite integers are signed 64-bit; without the range check a stored -1 would turn into
  // 4294967295 in the cast.
  if (!v || *v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

ExifInfo get_exif(db::ReadPool& pool, std::int64_t photo_id) {
  // Declared before the statement so that it is destroyed after it: the statement is finalized
  // while the connection is still on lease.
  auto lease = pool.get();
  auto st = lease->prepare("SELECT * FROM exif WHERE photo_id = ?1");
  st.bind(1, photo_id);
  ExifInfo info;
  try {
    if (!st.step()) return info;
  } catch (const AppError&) {
    return info;
  }
  // SELECT * promises no column positions, so fields are found by name, and a column the table
  // lacks simply reads as absent.
  std::vector<std::string> names;
  for (int i = 0; i < st.column_count(); ++i) names.push_back(st.column_name(i));
  auto text = [](db::Statement& s, int c) { return s.opt_text(c); };
  auto real = [](db::Statement& s, int c) { return s.opt_f64(c); };
  info.camera_make = field<std::string>(st, names, "camera_make", text);
  info.camera_model = field<std::string>(st, names, "camera_model", text);
  info.lens = field<std::string>(st, names, "lens", text);
  info.iso = field<std::uint32_t>(st, names, "iso", u32_column);
  info.aperture = field<double>(st, names, "aperture", real);
  info.shutter = field<std::string>(st, names, "shutter", text);
  info.focal_length = field<double>(st, names, "focal_length", real);
  info.flash = field<std::uint32_t>(st, names, "flash", u32_column);
  info.gps_lat = field<double>(st, names, "gps_lat", real);
  info.gps_lng = field<double>(st, names, "gps_lng", real);
  info.gps_alt = field<double>(st, names, "gps_alt", real);
  return info;
}

}  // namespace glimmerdeck::metadata
