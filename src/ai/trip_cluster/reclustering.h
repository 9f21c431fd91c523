// Re-clustering drivers: every warehouse travel activity into stored trip
// clusters (detection, then the rebuild), as it stands or written again from
// the live archive tickets first.
#pragma once

#include "ai/trip_cluster/records.h"
#include "util/sqlite.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kvr::ai::trip_cluster {

// Rebuilds the clusters from `dwd_trip_activity` on the caller's connection
// (the caller holds its lock). All its writes form one unit (a savepoint,
// inside the caller's transaction when there is one), so a failure midway
// leaves the old clusters in place. Four zeros and no writes when no row
// yields an activity.
std::expected<ClusteringSummary, std::string> cluster_all_tickets_from_dwd(util::sqlite::Connection& conn);

// The same after writing `dwd_trip_activity` again from the live archive
// tickets' typed rows, as the refresh writes it (db::etl::
// reload_trip_activities), in the same unit of writes: both drivers cluster
// one set of activities and store the same trips for the same tickets.
std::expected<ClusteringSummary, std::string> cluster_all_tickets(util::sqlite::Connection& conn);

// Puts activities in the order detection walks them: by date text (stable),
// and within one date the day's chain (day_chain, from an unknown place).
void order_activities(std::vector<TripActivity>& activities);

// The shared final steps: the order above, detection, the
// rebuild, the "聚类完成" line ending in `unit` ("条记录" / "张票据") and the
// count of the tickets behind the activities that no trip holds.
std::expected<ClusteringSummary, std::string> cluster_activities(util::sqlite::Connection& conn,
                                                                 std::vector<TripActivity> activities,
                                                                 std::string_view unit);

}  // namespace kvr::ai::trip_cluster
