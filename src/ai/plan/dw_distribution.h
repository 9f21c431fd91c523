// Where the trips of a period went: cities with their spend and the new ones,
// transport legs and routes, hotel stays by city and hotel, and the totals.
#pragma once

#include "ai/plan/dw_support.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::plan {

struct CityAmountRow {
  std::string name;
  std::int64_t count = 0;  // visits, home city removed
  double amount = 0;
};

struct HotelStayRow {
  std::string hotel_name;
  std::string city;
  std::int64_t stay_count = 0;
  std::int64_t nights = 0;
  double amount = 0;
};

struct TripDistributionStats {
  std::string start_date;
  std::string end_date;
  std::int64_t total_trips = 0;
  double total_amount = 0;
  std::int64_t hotel_nights = 0;
  std::int64_t transport_leg_count = 0;
  std::vector<CityAmountRow> city_rows;
  std::vector<TransportModeRow> transport_mode_rows;
  std::vector<RouteRow> top_routes;         // at most 10
  std::vector<HotelCityRow> hotel_by_city;  // at most 20
  std::vector<HotelStayRow> hotel_rows;     // at most 15
  std::vector<std::string> new_cities;      // not reached by a trip of the previous 365 days
};

// Dates "YYYY-MM-DD", both inclusive; an unusable date is InvalidTimeRange.
DwResult<TripDistributionStats> trip_distribution_stats(Connection& conn, std::string_view start,
                                                        std::string_view end);

// The calendar date of a "YYYY-MM-DD" text, or InvalidTimeRange with the reason.
DwResult<std::chrono::year_month_day> parse_ymd_date(std::string_view text);

}  // namespace kvr::ai::plan
