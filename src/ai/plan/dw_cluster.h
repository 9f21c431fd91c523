// Trip-cluster reads of the warehouse: city visits of the trips of a period
// and the period aggregate behind the statistics answers.
#pragma once

#include "ai/plan/dw_support.h"
#include "ai/plan/plan_records.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvr::ai::plan {

// Which dates place a trip-cluster ticket in [start, end].
enum class ClusterPeriodBasis {
  cluster_overlap,  // its cluster's dates overlap the period
  ticket_date,      // its own business date lies in the period
};

// Visits per city on business trips: flight and train arrivals of cluster
// tickets (refunded trains left out); cities without arrivals count the
// distinct warehouse stays that list a cluster ticket. Sorted by count
// descending, then city in byte order.
DwResult<std::vector<CityCount>> count_cluster_city_visits(Connection& conn, std::string_view start,
                                                           std::string_view end, ClusterPeriodBasis basis,
                                                           const std::optional<std::string>& city);

// Period totals in the fields of the statistics payload.
using PeriodAggregate = StatisticsStructured;

// The aggregate of a period: the trip-cluster branch for scope trip_cluster,
// the all-tickets branch (placed by the time role) otherwise.
DwResult<PeriodAggregate> trip_cluster_aggregate(Connection& conn, std::string_view start, std::string_view end,
                                                 const std::optional<std::string>& city, ScopeMode scope_mode,
                                                 TimeRole time_role);

// The range of `time`, or the last 30 days up to today when it has none.
std::pair<std::string, std::string> effective_date_range(const TimeSpec& time);

}  // namespace kvr::ai::plan
