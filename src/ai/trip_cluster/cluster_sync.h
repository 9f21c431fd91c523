// Rebuilding the warehouse's ticket-to-trip table from the stored clusters
// (called after a re-clustering by the console tool and by the archive
// post-processing job), and retiring the live clusters with their links
// before a re-clustering stores new ones.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <string>

namespace kvr::ai::trip_cluster {

// Empties dwd_cluster_ticket and fills it again with one row per live ticket
// of a live cluster, in one "BEGIN IMMEDIATE" transaction of its own, and
// answers the table's row count. `conn` must be outside a transaction and used
// by nothing else until the call returns (the caller holds its lock). On a
// failure everything is rolled back, so the table keeps its earlier rows; the
// error is the BEGIN's or COMMIT's database error, or the database error of
// the failing step behind "清空 dwd_cluster_ticket 失败: ",
// "同步聚类数据失败: " or "获取聚类数据计数失败: ".
std::expected<std::int64_t, std::string> sync_cluster_to_dwd(util::sqlite::Connection& conn);

// Retires the live trip clusters before a rebuild writes the new ones: their
// links are cleared (all but the activities' back-links in
// dwd_trip_activity.cluster_id, which the rebuild rewrites once per row) and
// they are soft-deleted as the re-clustering's own
// (retired_trip_clusters), their summaries and embeddings cleared (derived,
// written again for the new trips). The rows an earlier re-clustering retired
// are removed first, unless a recorded reference (db/trip_references.h) names
// them: so the table holds the live trips, the last retired round, the ones
// something names and the ones deleted otherwise (never touched here).
// Runs on the caller's connection inside the caller's transaction; the first
// failing statement's database error ends it.
std::expected<void, std::string> retire_live_trip_clusters(util::sqlite::Connection& conn);

}  // namespace kvr::ai::trip_cluster
