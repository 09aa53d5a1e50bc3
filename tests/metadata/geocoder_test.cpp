/*
 * Pins the city table and the nearest-city lookup built on it to known values. The order of the
 * rows matters as well as their content, because a tie goes to the earlier row and an input that
 * compares with nothing leaves the first row standing; hence the checks by index. load_city_table
 * hands out a reference to one shared table, reverse_geocode searches by position, and
 * geocode_result_json turns its answer into JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "metadata/geocoder.h"

using namespace glimmerdeck;
using namespace glimmerdeck::metadata;

TEST(Geocoder, BuiltInTableIsTranscribedExactly) {
  const auto& t = load_city_table();
  ASSERT_EQ(t.size(), 179u);
  // The same address on a second call: the table is shared, not built again or copied.
  EXPECT_EQ(&t, &load_city_table());

  struct Row { std::size_t index; const char* city; const char* region; const char* code; double lat, lon; };
  // Spot checks from the first row to the last. Region codes are text, so the leading zeros of
  // "03" and "00" must survive, and names keep their accents.
  const Row rows[] = {
      {0, "New York", "NY", "US", 40.7128, -74.0060},
      {21, "São Paulo", "SP", "BR", -23.5505, -46.6333},
      {26, "Bogotá", "DC", "CO", 4.7110, -74.0721},
      {34, "Vienna", "9", "AT", 48.2082, 16.3738},
      {37, "Oslo", "03", "NO", 59.9139, 10.7522},
      {154, "Xi'an", "61", "CN", 34.3416, 108.9398},
      {178, "Belgrade", "00", "RS", 44.7866, 20.4489},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.city);
    EXPECT_EQ(t[r.index].city, r.city);
    EXPECT_EQ(t[r.index].region, r.region);
    EXPECT_EQ(t[r.index].country_code, r.code);
    // Exact equality is meant: the coordinates must be the very doubles these literals give.
    EXPECT_EQ(t[r.index].lat, r.lat);
    EXPECT_EQ(t[r.index].lon, r.lon);
  }

  // Jaipur, Goa and Kochi are listed twice, with the same content.
  std::map<std::tuple<std::string, std::string, std::string, double, double>, std::vector<std::size_t>> seen;
  // The key is the whole row, so two cities that share a name but differ in place would not count
  // as repeats. Indexes are collected in rising order.
  for (std::size_t i = 0; i < t.size(); ++i)
    seen[{t[i].city, t[i].region, t[i].country_code, t[i].lat, t[i].lon}].push_back(i);
  std::map<std::string, std::vector<std::size_t>> repeated;
  for (const auto& [key, at] : seen)
    if (at.size() > 1) repeated[std::get<0>(key)] = at;
  const std::map<std::string, std::vector<std::size_t>> expected = {
      {"Goa", {118, 131}}, {"Jaipur", {110, 130}}, {"Kochi", {99, 132}}};
  // Comparing the complete maps also fails on a repeat that is not listed.
  EXPECT_EQ(repeated, expected);

  // Every row's code has a name; the name table has 67 entries.
  for (const auto& row : t) {
    EXPECT_TRUE(country_name(row.country_code)) << row.country_code;
  }
  int named = 0;
  // Tries all 676 pairs of capital letters; each known code adds 1.
  for (char a = 'A'; a <= 'Z'; ++a)
    for (char b = 'A'; b <= 'Z'; ++b) named += country_name(std::string{a, b}).has_value();
  EXPECT_EQ(named, 67);
  EXPECT_EQ(country_name("TR"), "Türkiye");
  // Codes match by exact text: neither lower case nor three letters are accepted.
  EXPECT_EQ(country_name("tr"), std::nullopt);
  EXPECT_EQ(country_name("USA"), std::nullopt);
}

TEST(Geocoder, NearestCityAndDistance) {
  struct Case { double lat, lng; const char* city; const char* region; const char* code; const char* country;
                double km; };
  // Position 0, 0 is looked up like any other, and at the poles the longitude has no effect on the
  // distance.
  const Case cases[] = {
      {40.7128, -74.006, "New York", "NY", "US", "United States", 0.0},
      {0, 0, "Lagos", "LA", "NG", "Nigeria", 816.6},
      {51.5, 0, "London", "ENG", "GB", "United Kingdom", 8.9},
      {35, 139, "Tokyo", "13", "JP", "Japan", 95.6},
      {90, 0, "Reykjavik", "1", "IS", "Iceland", 2874.8},
      {-90, 0, "Wellington", "WGN", "NZ", "New Zealand", 5416.7},
      // Exactly on a repeated row: the earlier one, same content.
      {26.9124, 75.7873, "Jaipur", "RJ", "IN", "India", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.city);
    auto r = reverse_geocode(c.lat, c.lng);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->city, c.city);
    EXPECT_EQ(r->region, c.region);
    EXPECT_EQ(r->country_code, c.code);
    EXPECT_EQ(r->country, c.country);
    // The expected distances are given to one decimal, hence half a tenth of tolerance.
    EXPECT_NEAR(r->distance_km, c.km, 0.05);
  }
  // On the city itself the distance has to be exactly zero, without a rounding remainder.
  EXPECT_EQ(reverse_geocode(40.7128, -74.006)->distance_km, 0.0);

  // The order of the keys is part of the result: city comes first and distance_km last.
  auto j = geocode_result_json(*reverse_geocode(0, 0));
  EXPECT_EQ(j.begin().key(), "city");
  EXPECT_EQ(std::prev(j.end()).key(), "distance_km");
}

TEST(Geocoder, NotANumberNeverWinsAndIsWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each comparison with NaN is false, so no row ever counts as nearer than the first.
  auto r = reverse_geocode(nan, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->city, "New York");  // the first row stays best
  auto j = geocode_result_json(*r);
  // JSON has no literal for NaN, so the distance must be null in the value and leave no "nan" in
  // the text.
  EXPECT_TRUE(j["distance_km"].is_null());
  EXPECT_EQ(dump_json(j).find("nan"), std::string::npos);
}

TEST(Geocoder, ConcurrentFirstUseSeesOneTable) {
  // Each thread writes a slot of its own, so no lock is needed; the joins make both writes visible
  // before they are compared.
  const std::vector<CityRow>* seen[2] = {};
  std::thread a([&] { seen[0] = &load_city_table(); });
  std::thread b([&] { seen[1] = &load_city_table(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0]->size(), 179u);
}
