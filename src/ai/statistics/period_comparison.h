// Comparison of two date ranges: trips, spending and hotel nights with their
// changes, and the cities whose stays and trip units changed most.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kvr::ai::statistics {

struct PeriodStats {
  std::string start_date;
  std::string end_date;
  std::int64_t total_trips = 0;
  std::int64_t total_tickets = 0;
  double total_amount = 0;
  std::int64_t hotel_nights = 0;
};

struct CityChange {
  std::string city;
  std::int64_t period1_count = 0;
  std::int64_t period2_count = 0;
  std::int64_t change = 0;
};

struct PeriodComparison {
  PeriodStats period1;
  PeriodStats period2;
  std::int64_t trip_count_change = 0;
  double trip_count_change_pct = 0;
  double total_amount_change = 0;
  double total_amount_change_pct = 0;
  std::int64_t hotel_nights_change = 0;
  std::vector<CityChange> city_changes;  // at most 10, largest |change| first
};

// Live hotel stays starting in the range per stored city, plus 1 per live
// trip cluster overlapping the range under its trimmed city.
std::expected<std::unordered_map<std::string, std::int64_t>, std::string> count_city_stays_and_trips(
    util::sqlite::Connection& conn, std::string_view start, std::string_view end);

// The whole comparison inside the caller's read transaction.
std::expected<PeriodComparison, std::string> compare_trip_periods(util::sqlite::Connection& conn,
                                                                  const std::string& p1_start,
                                                                  const std::string& p1_end,
                                                                  const std::string& p2_start,
                                                                  const std::string& p2_end);

}  // namespace kvr::ai::statistics
