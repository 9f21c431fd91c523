// Small services of the trip statistics that trip clustering shares: the
// same-city test, the day number of a date's parts, and the live clusters.
#pragma once

#include "ai/statistics/date_place.h"
#include "ai/statistics/period_comparison.h"
#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::statistics {

// The `summary_embedding` column of the current row: NULL gives none, a BLOB
// its bytes; any other storage class is an invalid-column-type error.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> get_summary_embedding(
    const util::sqlite::Statement& row);

}  // namespace kvr::ai::statistics

namespace kvr::ai::trip_cluster {

// Every live cluster, newest start_date first, on the caller's connection.
std::expected<std::vector<TripClusterRecord>, std::string> list_trip_clusters(util::sqlite::Connection& conn);

}  // namespace kvr::ai::trip_cluster
