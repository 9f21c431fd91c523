// The place and home-city services of trip clustering that the statistics
// commands use. identify_home_city is the small form the statistics need
// until clustering brings its own detection.
#pragma once

#include "util/sqlite.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::ai::trip_cluster {

// The city a place text names: trimmed; the station-derived city when that is
// not empty, else the station table's answer (the text itself when no station
// matches); empty for a blank text.
std::string normalize_place_to_city(std::string_view text);

// The user's home city: the start city of most flight and train activities
// in dwd_trip_activity (ties: the smaller city text); nothing without any.
std::expected<std::optional<std::string>, std::string> identify_home_city(util::sqlite::Connection& conn);

}  // namespace kvr::ai::trip_cluster
