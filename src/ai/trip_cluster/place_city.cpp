/*
 * Resolves place texts to cities through two station lookups tried in turn, and separately picks a
 * home city by counting stored departure cities as they stand, without normalising them.
 */
#include "ai/trip_cluster/place_city.h"

#include "city_mapping/stations.h"
#include "util/text.h"

namespace kvr::ai::trip_cluster {

std::string normalize_place_to_city(std::string_view text) {
  const std::string_view t = util::text::trim(text);
  if (t.empty()) return std::string();
  std::string city = city_mapping::extract_city_from_station(t);
  if (!city.empty()) return city;
  return city_mapping::station_to_city(t);
}

std::expected<std::optional<std::string>, std::string> identify_home_city(util::sqlite::Connection& conn) {
  // trim only filters out blank cities; grouping uses the stored text, so "X" and "X " are counted
  // apart.
  auto home = conn.query_text(
      "SELECT start_city FROM dwd_trip_activity WHERE activity_type IN ('flight', 'train') "
      "AND start_city IS NOT NULL AND trim(start_city) != '' "
      "GROUP BY start_city ORDER BY COUNT(*) DESC, start_city LIMIT 1");
  if (!home) return std::unexpected(home.error());
  return *home;
}

}  // namespace kvr::ai::trip_cluster
