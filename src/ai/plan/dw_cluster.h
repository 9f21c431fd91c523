// Trip-cluster reads of the warehouse: city visits of the trips of a period,
// the period aggregate behind the statistics answers, and the stays the trip
// reads count hotels by.
#pragma once

#include "ai/plan/dw_support.h"
#include "ai/plan/plan_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A warehouse stay as the trip reads count it: once, whichever of its
// invoices or folios brings it into a trip.
struct WarehouseStay {
  std::string stay_id;
  // Its check-in date as the refresh dates the stay's invoice lines.
  std::optional<std::string> check_in;
  std::optional<double> folio_amount;  // its live folios' sum, when above 0
  // Its stored nights when 1 or more, else its check-in to check-out (never
  // below 0): the nights the refresh writes for it as night activities.
  std::int64_t nights = 0;
};

// Every stay of dwd_accommodation_stay, and the stays each invoice id and
// folio ticket of their lists and each stay id names (indexes into `stays`).
struct StayBook {
  std::vector<WarehouseStay> stays;
  std::unordered_map<std::string, std::vector<std::size_t>> by_invoice, by_folio_ticket;
  std::unordered_map<std::string, std::size_t> by_id;  // the first row of an id
};
DwResult<StayBook> read_stay_book(Connection& conn);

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
