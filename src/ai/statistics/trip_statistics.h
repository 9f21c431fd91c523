// Trip statistics of a date range over the warehouse: counts, amounts per
// category, hotel nights, visited cities and daily amounts.
#pragma once

#include "ai/plan/dw_stay_book.h"
#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::statistics {

struct DailyAmount {
  std::string date;
  double amount = 0;
  std::int64_t ticket_count = 0;  // always 0
};

struct TripStatistics {
  std::string start_date;
  std::string end_date;
  std::int64_t total_trips = 0;
  std::int64_t total_tickets = 0;
  double total_amount = 0;
  std::int64_t hotel_nights = 0;
  double hotel_amount = 0;
  std::int64_t ride_count = 0;
  double ride_amount = 0;
  std::int64_t flight_count = 0;
  double flight_amount = 0;
  std::int64_t train_count = 0;
  double train_amount = 0;
  double toll_amount = 0;
  double food_amount = 0;
  std::map<std::string, std::int64_t> city_distribution;
  std::vector<DailyAmount> daily_amounts;
};

// Reads only; `conn` is locked and inside the caller's transaction. Absent
// dates mean "1970-01-01" and "2099-12-31"; given dates are used unchanged.
std::expected<TripStatistics, std::string> compute_trip_statistics(util::sqlite::Connection& conn,
                                                                    const std::optional<std::string>& start,
                                                                    const std::optional<std::string>& end);
// The same with the caller's stay book: taken here when `book` is empty and
// kept there, so a command that reads several ranges reads it once.
std::expected<TripStatistics, std::string> compute_trip_statistics(util::sqlite::Connection& conn,
                                                                    std::shared_ptr<const plan::StayBook>& book,
                                                                    const std::optional<std::string>& start,
                                                                    const std::optional<std::string>& end);

}  // namespace kvr::ai::statistics
