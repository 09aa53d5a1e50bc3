/*
 * Finds the city nearest to a position by scanning a table embedded as JSON text. The first call
 * parses the table and later calls share it read-only; reverse_geocode then measures the distance
 * to each row and adds the country's name by binary search.
 */
#include "metadata/geocoder.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace glimmerdeck::metadata {

namespace {

#include "metadata/geocoder_tables.inc"

// All or nothing: one malformed row clears the whole table, and reverse_geocode then gives no
// result. Columns are read by position: city, region, country code, latitude, longitude.
std::vector<CityRow> parse_city_table() {
  std::vector<CityRow> rows;
  try {
    auto doc = nlohmann::json::parse(std::string_view(kCityTableJson));
    rows.reserve(doc.size());
    for (const auto& r : doc) {
      rows.push_back(CityRow{r.at(0).get<std::string>(), r.at(1).get<std::string>(), r.at(2).get<std::string>(),
                             r.at(3).get<double>(), r.at(4).get<double>()});
    }
  } catch (const nlohmann::json::exception&) {
    rows.clear();
  }
  return rows;
}

}  // namespace

const std::vector<CityRow>& load_city_table() {
  // A function-local static is initialised once; concurrent first callers wait.
  static const std::vector<CityRow> table = parse_city_table();
  return table;
}

std::optional<std::string> country_name(std::string_view code) {
  if (code.size() != 2) return std::nullopt;
  // The binary search needs kCountryNames sorted by code in byte order; an entry out of place may
  // not be found.
  auto it = std::lower_bound(std::begin(kCountryNames), std::end(kCountryNames), code,
                             [](const auto& entry, std::string_view c) { return entry.first < c; });
  if (it == std::end(kCountryNames) || it->first != code) return std::nullopt;
  return std::string(it->second);
}

std::optional<GeocodeResult> reverse_geocode(double lat, double lng) {
  const auto& table = load_city_table();
  if (table.empty()) return std::nullopt;
  constexpr double k = 0.017453292519943295;
  const double cos_lat = std::cos(lat * k);
  const CityRow* best = nullptr;
  double best_d = 0;
  for (const auto& row : table) {
    // Kept in this order of operations so the distances match to the last bit.
    const double s1 = std::sin((row.lat - lat) * k * 0.5);
    const double s2 = std::sin((row.lon - lng) * k * 0.5);
    const double a = s2 * s2 * (std::cos(row.lat * k) * cos_lat) + s1 * s1;
    // atan2 gives half the central angle, so the factor is the diameter. One degree of latitude:
    // 0.0087266 times 12742 is about 111.19 km.
    const double d = std::atan2(std::sqrt(a), std::sqrt(1 - a)) * 12742;
    // Strictly greater: the first of equal rows wins, and NaN never replaces.
    if (!best || best_d > d) {
      best = &row;
      best_d = d;
    }
  }
  // best is set by now, as the table is not empty. For a NaN position it is the first row, with a
  // NaN distance.
  GeocodeResult r;
  r.city = best->city;
  if (!best->region.empty()) r.region = best->region;
  r.country_code = best->country_code;
  r.country = country_name(best->country_code);
  r.distance_km = best_d;
  return r;
}

Json geocode_result_json(const GeocodeResult& r) {
  Json j = Json::object();
  j["city"] = r.city;
  j["region"] = opt_json(r.region);
  j["country_code"] = r.country_code;
  j["country"] = opt_json(r.country);
  j["distance_km"] = std::isfinite(r.distance_km) ? Json(r.distance_km) : Json(nullptr);
  return j;
}

}  // namespace glimmerdeck::metadata
