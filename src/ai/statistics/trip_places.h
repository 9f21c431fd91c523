// Small services of the trip statistics that trip clustering shares: the
// same-city test, the day number of a date's parts, and the live clusters.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::statistics {

// True when both places normalise to the same non-empty city.
bool is_same_city(std::string_view a, std::string_view b);

// A whole day number of (year, month, day) texts; unreadable parts count 0.
// The difference of two results is the number of days between the dates.
std::int64_t date_parts_to_day_number(std::string_view year, std::string_view month, std::string_view day);

// The `summary_embedding` column of the current row: NULL gives none, a BLOB
// its bytes; any other storage class is an invalid-column-type error.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get_summary_embedding(
    const util::sqlite::Statement& row);

// Every live cluster, newest start_date first, on the caller's connection.
std::expected<std::vector<trip_cluster::TripClusterRecord>, std::string> list_trip_clusters(
    util::sqlite::Connection& conn);

}  // namespace kvr::ai::statistics
