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

// A warehouse stay as the trip reads count it: once, whichever of its
// invoices or folios brings it into a trip.
struct WarehouseStay {
  std::string stay_id;
  std::int64_t rowid = 0;  // its dwd_accommodation_stay row
  std::optional<std::string> city;
  // Its check-in date as the refresh dates the stay's invoice lines, and its check-out date.
  std::optional<std::string> check_in, check_out;
  std::optional<double> folio_amount;  // its live folios' sum, when above 0
  // Its stored nights when 1 or more, else its check-in to check-out (never
  // below 0): the nights the refresh writes for it as night activities.
  std::int64_t nights = 0;
  // What the stay costs counted alone: its folio, else its invoice lines.
  double amount = 0;
};

// A hotel invoice fact line: its invoice id (the line's source id) and amount.
struct HotelInvoiceLine {
  std::string invoice_id;
  std::optional<double> amount;
};

// Every stay of dwd_accommodation_stay, and the stays each invoice id and
// folio ticket of their lists and each stay id names (indexes into `stays`),
// with the warehouse's hotel invoice lines by invoice id.
struct StayBook {
  std::vector<WarehouseStay> stays;
  std::unordered_map<std::string, std::vector<std::size_t>> by_invoice, by_folio_ticket;
  std::unordered_map<std::string, std::size_t> by_id;  // the first row of an id
  std::unordered_map<std::int64_t, std::size_t> by_rowid;
  std::unordered_map<std::string, std::optional<double>> invoice_lines;  // the first line of an invoice
};
DwResult<StayBook> read_stay_book(Connection& conn);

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

// The hotel money of some stays (each once) and of the hotel invoice lines
// read with them (each invoice once), the one rule every trip, city and
// period total follows: a stay's folio stands for that stay's own invoices; a
// line of a stay without a folio, or of no stay, keeps its amount.
double hotel_spend(const StayBook& book, const std::vector<std::size_t>& stays,
                   const std::vector<HotelInvoiceLine>& lines);

// A trip's stays (indexes into the stay book): those whose nights it holds,
// those that list one of its hotel invoices and those of its folio tickets;
// and its hotel invoice lines, once per invoice id.
struct ClusterStays {
  std::vector<std::size_t> stays;
  std::vector<HotelInvoiceLine> invoices;
};
// The stays of each cluster; the error is the database's message.
DwResult<std::unordered_map<std::string, ClusterStays>> read_cluster_stays(Connection& conn, const StayBook& book,
                                                                          const std::vector<std::string>& cluster_ids);
// Nights of some stays (indexes into the book), each stay's own nights once.
std::int64_t stays_nights(const StayBook& book, const std::vector<std::size_t>& stays);

// The stays of the trips overlapping [start, end] (indexes into the book, each once).
DwResult<std::vector<std::size_t>> trip_stays_in_period(Connection& conn, const StayBook& book, std::string_view start,
                                                        std::string_view end);

// What each of the clusters cost (cluster id -> yuan): its tickets' fact
// lines (refunded trains left out) with the hotel money of its stays by
// hotel_spend in place of its hotel invoice lines. A cluster with neither a
// fact line nor a stay in the warehouse is not in the answer.
DwResult<std::unordered_map<std::string, double>> cluster_spend(Connection& conn,
                                                               const std::vector<std::string>& cluster_ids);

// The hotel money of a period over all tickets by hotel_spend: the stays
// that list a hotel invoice line the time role places in the period (with
// `city`, a line of that city) and the stays with a folio the role places
// there (by check-in; by their nights for hotel_stay; by their folio tickets'
// creation for record_created), with the period's hotel invoice lines.
DwResult<double> period_hotel_spend(Connection& conn, std::string_view start, std::string_view end,
                                    const std::optional<std::string>& city, TimeRole role);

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
