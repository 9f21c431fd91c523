// Trip-cluster reads of the warehouse: city visits of the trips of a period,
// the period aggregate behind the statistics answers, and the stays and hotel
// money of a period by the stay book's rule.
#pragma once

#include "ai/plan/dw_stay_book.h"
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
// distinct warehouse stays that list a cluster ticket or whose folio ticket
// is one. Sorted by count descending, then city in byte order. The first
// form reads the stay book itself; the second takes the caller's, read on
// the same connection (it is looked at only when the stay table exists).
DwResult<std::vector<CityCount>> count_cluster_city_visits(Connection& conn, std::string_view start,
                                                           std::string_view end, ClusterPeriodBasis basis,
                                                           const std::optional<std::string>& city);
DwResult<std::vector<CityCount>> count_cluster_city_visits(Connection& conn, const StayBook& book,
                                                           std::string_view start, std::string_view end,
                                                           ClusterPeriodBasis basis,
                                                           const std::optional<std::string>& city);

// The stays of the trips overlapping [start, end] (indexes into the book, each once).
DwResult<std::vector<std::size_t>> trip_stays_in_period(Connection& conn, const StayBook& book, std::string_view start,
                                                        std::string_view end);

// The hotel money of a period over all tickets by hotel_spend: the stays
// that list a hotel invoice line the time role places in the period (with
// `city`, a line of that city) and the stays with a folio the role places
// there (by check-in; by their nights for hotel_stay; by their folio tickets'
// creation for record_created), with the period's hotel invoice lines.
DwResult<double> period_hotel_spend(Connection& conn, std::string_view start, std::string_view end,
                                    const std::optional<std::string>& city, TimeRole role);
// The same with the caller's stay book, read on the same connection (a
// command that reads several periods reads the book once).
DwResult<double> period_hotel_spend(Connection& conn, const StayBook& book, std::string_view start,
                                    std::string_view end, const std::optional<std::string>& city, TimeRole role);

// One row of a hotel history: a stay of the book, or a hotel invoice that no
// stay lists (its seller, date and city as its fact line gives them), with
// the money the period's hotel total counts for it (none for a stay that
// total does not count).
struct HotelHistoryRow {
  std::optional<std::size_t> stay;  // index into the book
  std::optional<std::string> hotel;  // a stay's hotel as the stay itself names it
  std::string invoice_id;           // an invoice row's
  std::optional<std::string> seller, date, city;
  std::optional<double> amount;
};
// The hotel history of the stays checked in within [start, end] (with
// `city`, those the warehouse places there), latest first: the stays and
// invoices period_hotel_spend counts (role unspecified), each stay carrying
// its folio, or else its invoice lines, and each invoice no stay lists a row
// of its own, so the rows add up to period_hotel_spend; and the other stays
// checked in then, with no money. A stay that names no city is in no city's.
DwResult<std::vector<HotelHistoryRow>> hotel_history_rows(Connection& conn, const StayBook& book,
                                                          std::string_view start, std::string_view end,
                                                          const std::optional<std::string>& city);

// Period totals in the fields of the statistics payload.
using PeriodAggregate = StatisticsStructured;

// The aggregate of a period: the trip-cluster branch for scope trip_cluster,
// the all-tickets branch (placed by the time role) otherwise.
DwResult<PeriodAggregate> trip_cluster_aggregate(Connection& conn, std::string_view start, std::string_view end,
                                                 const std::optional<std::string>& city, ScopeMode scope_mode,
                                                 TimeRole time_role);
// The same with the caller's stay book, read on the same connection.
DwResult<PeriodAggregate> trip_cluster_aggregate(Connection& conn, const StayBook& book, std::string_view start,
                                                 std::string_view end, const std::optional<std::string>& city,
                                                 ScopeMode scope_mode, TimeRole time_role);

// The range of `time`, or the last 30 days up to today when it has none.
std::pair<std::string, std::string> effective_date_range(const TimeSpec& time);

}  // namespace kvr::ai::plan
