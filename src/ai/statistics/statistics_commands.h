// The trip statistics commands of the page: calculate_trip_statistics,
// compare_trip_periods, detect_trip_anomalies and calculate_hotel_nights.
// Each runs in one read transaction on the shared connection and answers a
// JSON value whose objects hold their keys in ascending byte order.
#pragma once

#include "lib/command_registry.h"
#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kvr::ai::statistics {

// Total nights of the folios of live archive tickets; with both dates only
// folios whose check-in date, or whose ticket's business date, lies in the
// range; with a pattern only hotels whose name contains it (SQL LIKE).
std::expected<std::int64_t, std::string> calculate_hotel_nights(util::sqlite::Connection& conn,
                                                                 const std::optional<std::string>& start,
                                                                 const std::optional<std::string>& end,
                                                                 const std::optional<std::string>& pattern);

void register_statistics_commands(lib::CommandRegistry& registry);

}  // namespace kvr::ai::statistics
