/*
 * Rebuilds the trip clusters from the stored tickets, syncs them to the data layer, then writes a
 * summary text and embedding for each, reporting progress to the app along the way. A clustering
 * failure ends the run, while later failures are logged and the work goes on where it can.
 */
#include "ai/embedding/cluster_refresh.h"

#include "ai/embedding/embedding_client.h"
#include "ai/trip_cluster/cluster_queries.h"
#include "ai/trip_cluster/cluster_sync.h"
#include "ai/trip_cluster/reclustering.h"
#include "lib/scan_log.h"
#include "logger/logger.h"

#include <fmt/format.h>

namespace kvr::ai::embedding {

namespace {

void progress(const lib::AppHandlePtr& app, const std::string& message, std::string_view type, std::uint32_t at) {
  lib::emit_scan_log(app, message, type, std::nullopt, std::nullopt, at, std::nullopt);
}

}  // namespace

// Returns nullopt when no API key is set or the clusters cannot be listed; an empty list gives
// zero counts instead.
std::optional<SummaryCounts> summarize_trip_clusters(util::sqlite::Connection& db, const AiConfig& config,
                                                     const lib::AppHandlePtr& app) {
  if (config.embedding_api_key.empty()) {
    logger::info("[归档任务] Embedding API Key未配置，跳过summary embedding生成");
    return std::nullopt;
  }
  const EmbeddingClient client(config);
  auto clusters = trip_cluster::list_trip_clusters_with_tickets(db);
  if (!clusters) {
    logger::error("[归档任务] 获取聚类结果失败: " + clusters.error());
    return std::nullopt;
  }
  SummaryCounts counts;
  for (const auto& c : *clusters) {
    if (!c.cluster.cluster_id) continue;
    const std::string text = trip_cluster::build_cluster_summary_text(
        c.tickets, c.cluster.start_date.value_or(""), c.cluster.city_name);
    // Stays empty when embedding fails, and the text is still written. Such a cluster then counts
    // as a failure and, if the write works, also as a success: three clusters with one failed
    // embedding report 3 and 1.
    std::optional<Vector> vector;
    if (auto v = client.embed(text)) {
      vector = std::move(*v);
    } else {
      logger::error("[归档任务] 生成cluster embedding失败: " + v.error());
      ++counts.failures;
    }
    if (auto w = trip_cluster::update_cluster_summary(db, *c.cluster.cluster_id, text, vector)) {
      ++counts.successes;
    } else {
      logger::error("[归档任务] 更新cluster summary失败: " + w.error());
      ++counts.failures;
    }
  }
  logger::info(fmt::format("[归档任务] 出差单元summary生成完成: 成功 {} 个, 失败 {} 个", counts.successes,
                           counts.failures));
  progress(app, fmt::format("📋 出差单元摘要生成完成！成功 {} 个，失败 {} 个", counts.successes, counts.failures),
           "success", 100);
  return counts;
}

// The caller must not hold `job_mutex`, since it is locked here and std::mutex is not recursive.
void refresh_trip_clusters(util::sqlite::Connection& db, std::mutex& job_mutex, const lib::AppHandlePtr& app,
                           const AiConfig& config, std::size_t total) {
  logger::info("[归档任务] 开始执行出差单元聚类...");
  progress(app, fmt::format("🔄 正在聚类出差单元，基于 {} 张票据...", total), "info", 95);
  std::expected<trip_cluster::ClusteringSummary, std::string> clustered;
  {
    // The inner scope frees the mutex before the result is reported, so another job may run before
    // the sync locks it again.
    std::lock_guard lock(job_mutex);
    clustered = trip_cluster::cluster_all_tickets_from_dwd(db);
  }
  if (!clustered) {
    logger::error("[归档任务] 出差单元聚类失败: " + clustered.error());
    progress(app, "❌ 出差单元聚类失败: " + clustered.error(), "error", 100);
    return;
  }
  const auto clusters = clustered->clusters_created;
  const auto assignments = clustered->total_tickets_clustered;
  logger::info(fmt::format("[归档任务] 出差单元聚类完成: 创建了 {} 个出差单元, 聚类了 {} 张票据", clusters,
                           assignments));
  progress(app,
           fmt::format("🗂️ 出差单元聚类完成！基于数据层创建了 {} 个出差单元，聚类了 {} 张票据", clusters, assignments),
           "success", 98);
  // Held until the function returns, so the summaries are also written under the lock.
  std::lock_guard lock(job_mutex);
  if (auto n = trip_cluster::sync_cluster_to_dwd(db)) {
    logger::info(fmt::format("[归档任务] 同步聚类数据到DWD层完成: {} 条记录", *n));
    progress(app, fmt::format("📊 已同步 {} 条聚类记录到数据层", *n), "info", 98);
  } else {
    // A failed sync does not stop the summaries.
    logger::error("[归档任务] 同步聚类数据失败: " + n.error());
  }
  // Comes after the sync on purpose of order: a run that creates no clusters is still synced and
  // skips just the summaries.
  if (clusters == 0) return;
  progress(app, fmt::format("📝 正在生成 {} 个出差单元的摘要...", clusters), "info", 98);
  summarize_trip_clusters(db, config, app);
}

}  // namespace kvr::ai::embedding
