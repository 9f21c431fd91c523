// Trip detection: groups a date-ordered list of travel activities into
// business trips that leave the home city and come back, with a date-gap
// fallback and a closure check. Writes nothing but log lines.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <optional>
#include <string>
#include <vector>

namespace kvr::ai::trip_cluster {

struct DetectionResult {
  std::vector<DetectedTrip> trips;
  std::optional<std::string> home_city;  // as identify_home_city returned it; none on its failure
};

// `activities` must be sorted by date (byte order, stable); detection never
// reorders them. Reads through `conn` (refund tests, home city). Never fails.
DetectionResult detect_trips(util::sqlite::Connection& conn, const std::vector<TripActivity>& activities);

// Consecutive activities whose dates lie at most `window_days` apart form a
// group; an unreadable date starts a new group. Pure.
std::vector<std::vector<TripActivity>> cluster_by_date_gaps(const std::vector<TripActivity>& activities,
                                                            int window_days);

// A flight (type trimmed: 飞机行程单, flight_ticket, 机票, flight) or a train
// (type untrimmed: train, train_ticket, 火车票, 高铁票).
bool is_transport_activity(const TripActivity& activity);
// The train types, compared trimmed: the activities the refund test looks at.
bool is_refund_candidate_type(std::string_view ticket_type);

}  // namespace kvr::ai::trip_cluster
