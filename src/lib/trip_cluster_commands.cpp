/*
 * Answers the three trip cluster commands: rebuilding the clusters, listing them, and showing one
 * with its tickets. Each handler does its database work inside one run_store_operation call and
 * turns the result into an answer after that call has returned. The rebuild answers with counts
 * built as JSON here, while the two reads hand over output of the cluster module through
 * Answer::written.
 */
#include "lib/trip_cluster_commands.h"

#include "ai/trip_cluster/cluster_queries.h"
#include "ai/trip_cluster/cluster_rebuild.h"
#include "ai/trip_cluster/reclustering.h"
#include "archive_record_service/store_operation.h"
#include "lib/args.h"
#include "logger/logger.h"

#include <nlohmann/json.hpp>

namespace kvr::lib {
namespace {

namespace tc = ai::trip_cluster;
using archive_record_service::run_store_operation;
using util::sqlite::Connection;

// A sorted-key value handed over in that same order.
nlohmann::ordered_json keep_order(const nlohmann::json& j) { return nlohmann::ordered_json::parse(j.dump()); }

CommandResult recluster(const CommandCall&) {
  logger::info("[命令] 重新聚类所有票据为出差单元");
  auto r = run_store_operation("聚类失败: ", [](Connection& conn) { return tc::cluster_all_tickets(conn); });
  if (!r) return std::unexpected(r.error());
  // This json type sorts its keys, so the answer begins with clusters_created and ends with
  // total_tickets_clustered, whatever the order written here.
  nlohmann::json j = {{"total_clusters", r->total_clusters},
                      {"total_tickets_clustered", r->total_tickets_clustered},
                      {"clusters_created", r->clusters_created},
                      {"tickets_unclustered", r->tickets_unclustered}};
  return keep_order(j);
}

CommandResult list_clusters(const CommandCall&) {
  logger::info("[命令] 获取所有出差单元");
  auto r = run_store_operation("获取出差单元失败: ",
                               [](Connection& conn) { return tc::trip_clusters_with_tickets_json(conn); });
  if (!r) return std::unexpected(r.error());
  return Answer::written(std::move(*r));
}

CommandResult cluster_detail(const CommandCall& call) {
  Args a(call.name, call.args);
  auto id = a.required<std::string>("clusterId");
  if (!id) return std::unexpected(id.error());
  logger::info("[命令] 获取出差单元详情: cluster_id=" + *id);
  auto r = run_store_operation(
      "获取出差单元详情失败: ",
      [&](Connection& conn) -> std::expected<std::optional<tc::TripClusterWithTickets>, std::string> {
        auto cluster = tc::get_trip_cluster_by_id(conn, *id);
        if (!cluster) return std::unexpected(cluster.error());
        // A missing cluster leaves the operation as an empty optional, not as an error, so it can
        // be told from a failed query and gets its own message below.
        if (!*cluster) return std::nullopt;
        auto tickets = tc::get_cluster_tickets(conn, *id);
        if (!tickets) return std::unexpected(tickets.error());
        return tc::TripClusterWithTickets{std::move(**cluster), std::move(*tickets)};
      });
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(std::string("出差单元不存在"));
  return Answer::written(tc::trip_cluster_with_tickets_json(**r));
}

}  // namespace

void register_trip_cluster_commands(CommandRegistry& registry) {
  registry.add("recluster_all_tickets", recluster);
  registry.add("get_trip_clusters", list_clusters);
  registry.add("get_trip_cluster_detail", cluster_detail);
}

}  // namespace kvr::lib
