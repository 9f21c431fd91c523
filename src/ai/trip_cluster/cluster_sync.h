// Rebuilding the warehouse's ticket-to-trip table from the stored clusters:
// called after a re-clustering by the console tool and by the archive
// post-processing job.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <string>

namespace kvr::ai::trip_cluster {

// Empties dwd_cluster_ticket and fills it again with one row per live ticket
// of a live cluster, in one "BEGIN DEFERRED" transaction of its own, and
// answers the table's row count. `conn` must be outside a transaction and used
// by nothing else until the call returns (the caller holds its lock). On a
// failure everything is rolled back, so the table keeps its earlier rows; the
// error is the BEGIN's or COMMIT's database error, or the database error of
// the failing step behind "清空 dwd_cluster_ticket 失败: ",
// "同步聚类数据失败: " or "获取聚类数据计数失败: ".
std::expected<std::int64_t, std::string> sync_cluster_to_dwd(util::sqlite::Connection& conn);

}  // namespace kvr::ai::trip_cluster
