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
  if (auto b = conn.exec("BEGIN DEFERRED"); !b) return std::unexpected(b.error());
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

}  // namespace kvr::ai::trip_cluster
