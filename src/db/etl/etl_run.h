// The full refresh of the statistics warehouse: every dim_/dwd_/dws_ table
// emptied and loaded again from the operational tables inside one
// "BEGIN IMMEDIATE" transaction, reported stage by stage, ending with the
// watermark row. A failed run leaves the previous warehouse as it was.
#pragma once

#include "util/sqlite.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::db::etl {

// The one statement that fills dwd_cluster_ticket from the live memberships
// of live tickets in live clusters. The refresh's "dwd_cluster" stage and the
// cluster sync (trip_cluster/cluster_sync.h) both run exactly this text.
inline constexpr std::string_view kClusterTicketRefillSql =
    "INSERT INTO dwd_cluster_ticket (cluster_id, ticket_record_id, ticket_date, cluster_start_date, "
    "cluster_end_date, cluster_city, etl_loaded_at)\n"
    "         SELECT ct.cluster_id, ct.ticket_record_id, ct.ticket_date, c.start_date, c.end_date, c.city_name, "
    "datetime('now')\n"
    "         FROM cluster_tickets ct\n"
    "         INNER JOIN trip_clusters c ON ct.cluster_id = c.cluster_id\n"
    "         INNER JOIN archive_tickets at ON ct.ticket_record_id = at.ticket_record_id\n"
    "         WHERE c.deleted_at IS NULL AND at.deleted_at IS NULL";

// One progress report of a refresh.
struct EtlProgress {
  std::uint32_t percent = 0;
  std::string stage;
  std::string message;
  bool finished = false;
  std::optional<std::string> error;
};

// Called synchronously between database steps; must not use the run's
// connection.
using EtlProgressFn = std::function<void(EtlProgress)>;

// Runs the refresh on `conn`, which must be outside a transaction and used by
// nothing else until the call returns. Reports the 13 stages and, only after
// a successful COMMIT, the final "done" report. The error is the database
// error that stopped the run, unprefixed.
std::expected<void, std::string> run_full_statistics_etl(util::sqlite::Connection& conn,
                                                          const EtlProgressFn& progress);

// The refresh's "dwd_trip_activity" stage alone: the table emptied and
// written again from the live tickets exactly as a full refresh writes it,
// on the caller's connection and inside its transaction (the other warehouse
// tables stay as they are). The re-cluster command runs it so that it
// clusters the very activities the warehouse clustering reads.
std::expected<void, std::string> reload_trip_activities(util::sqlite::Connection& conn);

// Logs the row count of `table` (a fixed table name); never fails the run.
void log_table_row_count(util::sqlite::Connection& conn, std::string_view run_id, std::string_view stage,
                         std::string_view table);

// Writes the one "statistics_full" watermark row with {"run_id": run_id}.
std::expected<void, std::string> upsert_etl_watermark(util::sqlite::Connection& conn, std::string_view run_id);

// The progress value of the archive job's scan log: 80 + min(percent / 5, 15).
std::uint32_t archive_scan_log_progress(std::uint32_t percent);

}  // namespace kvr::db::etl
