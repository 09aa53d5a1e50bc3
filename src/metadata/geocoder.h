#pragma once
// Offline reverse geocoding: the nearest city of a small built-in table for a
// position, with no distance limit and no network.
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace glimmerdeck::metadata {

struct CityRow {
  std::string city;
  std::string region;        // as written in the table ("NY", "9", "00", …)
  std::string country_code;  // ISO 3166-1 alpha-2
  double lat = 0;
  double lon = 0;
};

struct GeocodeResult {
  std::string city;
  std::optional<std::string> region;   // null when the row's region is empty
  std::string country_code;
  std::optional<std::string> country;  // null when the code is not in the name table
  double distance_km = 0;              // great-circle distance, unrounded
};

// The built-in city rows in their stored order, parsed once on first use
// (thread-safe) and kept for the process. Empty only if the built-in text
// failed to parse.
const std::vector<CityRow>& load_city_table();

// English name of a two-letter country code (exact, case-sensitive), if listed.
std::optional<std::string> country_name(std::string_view code);

// Nearest row by the haversine distance (Earth diameter 12742 km); of equally
// near rows the first wins. No range check on the inputs. Absent only when
// the table is empty.
std::optional<GeocodeResult> reverse_geocode(double lat, double lng);

// {"city","region","country_code","country","distance_km"}; a distance that
// is not finite is written as null.
Json geocode_result_json(const GeocodeResult& r);

}  // namespace glimmerdeck::metadata
