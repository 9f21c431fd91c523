#include "ai/trip_cluster/cluster_sync.h"

#include "db/etl/etl_run.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::ai::trip_cluster {

namespace {

// SQLite may already have ended the transaction after some errors; a failing
// ROLLBACK never replaces the error that led to it.
void abandon(util::sqlite::Connection& conn) {
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
}

}  // namespace

std::expected<std::int64_t, std::string> sync_cluster_to_dwd(util::sqlite::Connection& conn) {
  // A write from the start: immediate, so a lock held elsewhere is waited for.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  auto fail = [&](std::string text) -> std::expected<std::int64_t, std::string> {
    abandon(conn);
    return std::unexpected(std::move(text));
  };
  if (auto r = conn.exec("DELETE FROM dwd_cluster_ticket"); !r) return fail("清空 dwd_cluster_ticket 失败: " + r.error());
  if (auto r = conn.exec(db::etl::kClusterTicketRefillSql); !r) return fail("同步聚类数据失败: " + r.error());
  auto count = conn.query_int64("SELECT COUNT(*) FROM dwd_cluster_ticket");
  if (!count) return fail("获取聚类数据计数失败: " + count.error());
  const std::int64_t n = count->value_or(0);
  if (auto c = conn.exec("COMMIT"); !c) return fail(c.error());
  logger::info(fmt::format("[ETL] 同步聚类数据到 dwd_cluster_ticket 完成: {} 条记录", n));
  return n;
}

std::expected<void, std::string> retire_live_trip_clusters(util::sqlite::Connection& conn) {
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM dwd_cluster_ticket",
      // The earlier rounds nothing names: one seek in the references' key per
      // retired id, then the row by its key. Only a dead row goes: an id that
      // is somehow live again stays. A retired trip holds no links (they go
      // when it is retired, below); a link left by an older program goes with
      // the trip through its foreign key.
      "DELETE FROM trip_clusters WHERE deleted_at IS NOT NULL AND cluster_id IN (SELECT r.cluster_id FROM "
      "retired_trip_clusters r WHERE NOT EXISTS (SELECT 1 FROM trip_cluster_references x WHERE x.cluster_id = "
      "r.cluster_id))",
      "DELETE FROM retired_trip_clusters WHERE NOT EXISTS (SELECT 1 FROM trip_clusters c WHERE c.cluster_id = "
      "retired_trip_clusters.cluster_id AND c.deleted_at IS NOT NULL)",
      // This round: links cleared, rows marked, then soft-deleted without
      // their derived texts.
      "DELETE FROM cluster_tickets WHERE cluster_id IN (\n                SELECT cluster_id FROM trip_clusters WHERE "
      "deleted_at IS NULL\n            )",
      "INSERT OR IGNORE INTO retired_trip_clusters (cluster_id) SELECT cluster_id FROM trip_clusters WHERE "
      "deleted_at IS NULL AND cluster_id IS NOT NULL",
      "UPDATE trip_clusters SET deleted_at = CURRENT_TIMESTAMP, summary_text = NULL, summary_embedding = NULL "
      "WHERE deleted_at IS NULL",
  };
  for (auto sql : kStatements)
    if (auto r = conn.execute(sql); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace kvr::ai::trip_cluster
