// Reads of the warehouse that the trip statistics use: ticket-list counts,
// hotel nights, trip units and visited cities of a date range. Dates are
// "%Y-%m-%d" texts compared as text, both ends inclusive, always bound.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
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

template <class T>
using DwResult = std::expected<T, WarehouseQueryError>;
using util::sqlite::Connection;
using CityCounts = std::vector<std::pair<std::string, std::int64_t>>;

// Ticket list records of the range: distinct fact tickets other than hotel
// and ride-hailing lines, plus the live hotel stays and live ride-hailing
// trips overlapping the range.
DwResult<std::int64_t> ticket_list_records(Connection& conn, std::string_view start, std::string_view end,
                                           const std::optional<std::string>& city);
// Nights of the warehouse stays overlapping the range.
DwResult<std::int64_t> hotel_stay_count(Connection& conn, std::string_view start, std::string_view end,
                                        const std::optional<std::string>& city);
// Distinct trip clusters overlapping the range.
DwResult<std::int64_t> trip_units_in_period(Connection& conn, std::string_view start, std::string_view end,
                                            const std::optional<std::string>& city);
// Visits per trimmed city: flight/train destinations (refunded trains left
// out), then stay cities the first count did not give.
DwResult<CityCounts> count_city_visits(Connection& conn, std::string_view start, std::string_view end);
// The list without the home city's entries; unchanged when none is found.
CityCounts exclude_home_city(Connection& conn, CityCounts list);
// Per line type, the distinct live (or archive-less) tickets with a business
// date in the range, counted in SQL (never capped); empty when the query fails.
std::unordered_map<std::string, std::int64_t> count_line_type_tickets(Connection& conn, std::string_view start,
                                                                      std::string_view end);

}  // namespace kvr::ai::plan
