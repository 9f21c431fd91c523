// The small warehouse source the planner's tests share: home 北京, a flight
// trip to 上海 at the turn of February 2024 with a hotel stay, one to 杭州 in
// March, and a ride, a meal and a stray hotel invoice in March. The caller
// runs the refresh and the clustering.
#pragma once

#include "util/sqlite.h"

#include <expected>
#include <string>

namespace kvr::test {

// The stay runs 02-27..03-02 and lists invoice inv-1, whose fact row is dated
// by the stay; inv-2 (dated in the 杭州 trip's days) belongs to no stay and
// counts in that trip.
std::expected<void, std::string> seed_plan_warehouse(util::sqlite::Connection& conn);

// The same source refreshed, clustered by the real clustering and refreshed
// again (so the warehouse carries the cluster rows): what a whole question
// runs against.
std::expected<void, std::string> seed_clustered_plan_warehouse(util::sqlite::Connection& conn);

}  // namespace kvr::test
