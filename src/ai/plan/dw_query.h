// Reads of the warehouse that the trip statistics use: ticket-list counts,
// hotel nights, trip units and visited cities of a date range. Dates are
// "%Y-%m-%d" texts compared as text, both ends inclusive, always bound.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvr::ai::plan {

// "Database error: ", "Table not found: " or "Invalid time range: " + detail.
struct WarehouseQueryError {
  enum class Kind { database, table_not_found, invalid_time_range };
  Kind kind = Kind::database;
  std::string detail;
  std::string text() const;
};

using DwQueryError = WarehouseQueryError;
template <class T>
using DwResult = std::expected<T, WarehouseQueryError>;
using util::sqlite::Connection;
using CityCounts = std::vector<std::pair<std::string, std::int64_t>>;

// A condition to splice into a query ("AND (...)", no leading blank) and the
// LIKE patterns ("%variant%") it expects bound as ?first_param, ?first_param+1,
// ... (the numbers after the caller's own). Every city text is bound.
struct CityCondition {
  std::string sql;
  std::vector<std::string> patterns;
};
// The fact rows named `alias` are in the city: their dest_city or
// origin_city names one of the city's name variants (the refresh writes a
// hotel line's as its stay's city, else its seller's), or, for a row that
// names neither (a hotel invoice whose stay and seller name no city), its
// hotel_name is one that city_mapping::hotel_activity_city places in the
// city (those names are read from the warehouse and bound after the
// patterns). A hotel's name that merely holds a city's name (文华东方,
// 凯里亚德, 江山大酒店 of 金华) never puts a row in that city.
CityCondition build_fact_city_filter_sql(Connection& conn, std::string_view city, std::string_view alias,
                                         int first_param);
// The trip cluster `ct` is in the city: its cluster_city names a variant, or
// one of its tickets is in the city as build_fact_city_filter_sql reads it.
CityCondition build_city_filter_sql(Connection& conn, std::string_view city, int first_param);
// "DWD 查询每日金额失败: " + the error's display text.
std::string format_daily_amounts_error(const WarehouseQueryError& error);
// A condition: the ride-hailing trip or itinerary named `alias` overlaps the
// range bound as ?1..?2 by its own trip_start_date..trip_end_date (no end:
// the start day alone). Without a start date it lies in no range.
std::string ride_dates_overlap_sql(std::string_view alias);

// Ticket list records of the range: distinct fact tickets other than hotel
// and ride-hailing lines (refunded trains left out, KVR_FACT_SPENT_SQL), plus the live hotel stays and live ride-hailing
// trips overlapping the range (a trip by its live itinerary's dates, or by
// its own when it has none).
DwResult<std::int64_t> ticket_list_records(Connection& conn, std::string_view start, std::string_view end,
                                           const std::optional<std::string>& city);
// Nights of the warehouse stays overlapping the range.
DwResult<std::int64_t> hotel_stay_count(Connection& conn, std::string_view start, std::string_view end,
                                        const std::optional<std::string>& city);
// Distinct trip clusters overlapping the range.
DwResult<std::int64_t> trip_units_in_period(Connection& conn, std::string_view start, std::string_view end,
                                            const std::optional<std::string>& city);
// Visits per trimmed city: flight/train destinations (refunded trains left
// out), then stay cities the first count did not give; most visits first,
// then by city text.
DwResult<CityCounts> count_city_visits(Connection& conn, std::string_view start, std::string_view end);
// The list without the home city's entries; unchanged when none is found.
CityCounts exclude_home_city(Connection& conn, CityCounts list);

// What the trip statistics need of the fact rows with a business date in the
// range, from one read of them; a refunded train's row is in none of it. The rows are taken in the order of the
// (biz_start_date, line_type, ticket_record_id, amount) index, the order in
// which SQLite's grouped SUMs over that range add them up, so the sums are
// the same doubles those gave.
struct FactRangeTotals {
  // COUNT(DISTINCT ticket_record_id) of the rows with a non-empty id.
  std::int64_t distinct_tickets = 0;
  // The fact part of ticket_list_records: distinct tickets of the lines other
  // than hotel and ride-hailing ones.
  std::int64_t ticket_list_fact_tickets = 0;
  // COALESCE(SUM(amount), 0) per text line type.
  std::map<std::string, double, std::less<>> line_amounts;
  // COALESCE(SUM(amount), 0) per text business date, by date.
  std::vector<std::pair<std::string, double>> daily_amounts;
  // Per flight, train and ride_hailing_invoice line, the distinct live (or
  // archive-less) tickets, counted over every fact row (never capped).
  std::unordered_map<std::string, std::int64_t> live_line_tickets;
};
// Fails only when the fact rows cannot be read at all; a failing step ends
// the read quietly, as the grouped queries did.
DwResult<FactRangeTotals> read_fact_range_totals(Connection& conn, std::string_view start, std::string_view end);
// ticket_list_records without a city, given its fact part (from
// read_fact_range_totals); the same counts and log line.
DwResult<std::int64_t> ticket_list_records_with_fact_count(Connection& conn, std::string_view start,
                                                           std::string_view end, std::int64_t fact_tickets);

}  // namespace kvr::ai::plan
