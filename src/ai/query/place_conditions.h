// The match conditions of the last-visit query: each place name found in a
// question gives three LIKE tests over dwd_trip_activity, the name bound as a
// parameter (never spliced into the statement).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::query {

struct PlaceCondition {
  std::string sql;    // e.g. "end_city LIKE '%' || ? || '%'"
  std::string value;  // the place name to bind to its "?", unchanged
};

// A lazy sequence: per place name, in input order, the conditions on
// end_city, end_location and start_location. A "%" or "_" in a name keeps
// its LIKE meaning.
class PlaceLikeFilter {
 public:
  explicit PlaceLikeFilter(std::vector<std::string> places) : places_(std::move(places)) {}
  // The next condition, or none when every place name is used up.
  std::optional<PlaceCondition> next();

 private:
  std::vector<std::string> places_;
  std::size_t index_ = 0;  // condition number: place index_ / 3, column index_ % 3
};

PlaceLikeFilter build_place_like_filter(std::vector<std::string> places);

// The whole last-visit statement and its values in "?" order:
// "SELECT MAX(activity_date) as last_visit_date FROM dwd_trip_activity WHERE "
// + the conditions joined with " OR ". Needs at least one place name.
struct LastVisitQuery {
  std::string sql;
  std::vector<std::string> params;
};
std::optional<LastVisitQuery> build_last_visit_query(std::vector<std::string> places);

}  // namespace kvr::ai::query
