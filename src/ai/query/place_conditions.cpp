/*
 * Writes the last-visit statement with one "?" per condition and collects the values in the same
 * order, so the two lists stay in step.
 */
#include "ai/query/place_conditions.h"

#include <array>
#include <string_view>

namespace kvr::ai::query {

namespace {
constexpr std::array<std::string_view, 3> kColumns = {"end_city", "end_location", "start_location"};
}  // namespace

std::optional<PlaceCondition> PlaceLikeFilter::next() {
  if (index_ / kColumns.size() >= places_.size()) return std::nullopt;
  // With two names, index_ runs from 0 to 5; index 4 gives place 1 and column 1, the second name
  // tested on end_location.
  const std::string& place = places_[index_ / kColumns.size()];
  PlaceCondition c{std::string(kColumns[index_ % kColumns.size()]) + " LIKE '%' || ? || '%'", place};
  ++index_;
  return c;
}

PlaceLikeFilter build_place_like_filter(std::vector<std::string> places) { return PlaceLikeFilter(std::move(places)); }

std::optional<LastVisitQuery> build_last_visit_query(std::vector<std::string> places) {
  // Without a name the statement would end in a bare WHERE.
  if (places.empty()) return std::nullopt;
  LastVisitQuery q;
  q.sql = "SELECT MAX(activity_date) as last_visit_date FROM dwd_trip_activity WHERE ";
  auto filter = build_place_like_filter(std::move(places));
  bool first = true;
  while (auto c = filter.next()) {
    if (!first) q.sql += " OR ";
    first = false;
    q.sql += c->sql;
    q.params.push_back(std::move(c->value));
  }
  return q;
}

}  // namespace kvr::ai::query
